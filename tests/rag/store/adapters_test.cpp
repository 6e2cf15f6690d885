#include "rag/store/adapters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>

#include "fakes/fake_llm_provider.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {
namespace {

// A provider whose configuration and answers the test sets.
class TableProvider : public llm::EmbeddingProvider {
 public:
  llm::EmbedConfig cfg{"local_gemma", "embeddinggemma-300m", 3, 512, 8, true};
  bool fail = false;
  bool answer_nothing = false;
  std::atomic<int> calls{0};

  llm::EmbedConfig config() const override { return cfg; }
  llm::EmbedResult<llm::EmbedBatch> embed(const std::vector<std::string>& texts) override {
    ++calls;
    if (fail)
      return std::unexpected(llm::EmbeddingError(llm::EmbeddingError::Kind::Inference, "oom"));
    llm::EmbedBatch b;
    if (!answer_nothing) {
      for (const auto& t : texts) b.embeddings.push_back({static_cast<float>(t.size()), 0, 1});
    }
    b.input_count = texts.size();
    return b;
  }
  llm::EmbedResult<void> healthcheck() override { return {}; }
};

template <class F>
RagError rag_error_of(F&& f) {
  try {
    f();
  } catch (const RagError& e) {
    return e;
  }
  ADD_FAILURE() << "no RagError";
  return RagError::storage("none");
}

TEST(RagAdapters, EmbeddingOverAProvider) {
  auto provider = std::make_shared<TableProvider>();
  EmbeddingAdapter a(provider);
  EXPECT_EQ(a.dimension(), 3U);
  EXPECT_EQ(a.model_id(), "local_gemma:embeddinggemma-300m:3");
  EXPECT_EQ(a.embed({"ab", "abcd"}), (std::vector<std::vector<float>>{{2, 0, 1}, {4, 0, 1}}));
  EXPECT_EQ(a.embed_one("xyz"), (std::vector<float>{3, 0, 1}));

  auto e = rag_error_of([&] { a.embed({}); });
  EXPECT_EQ(e.kind(), RagError::Kind::InvalidInput);
  EXPECT_EQ(e.detail(), "empty batch");
  EXPECT_EQ(provider->calls, 2);

  provider->answer_nothing = true;
  e = rag_error_of([&] { a.embed_one("x"); });
  EXPECT_EQ(e.detail(), "empty embedder result");
  provider->answer_nothing = false;
  provider->fail = true;
  e = rag_error_of([&] { a.embed({"x"}); });
  EXPECT_EQ(e.kind(), RagError::Kind::Embedding);
  EXPECT_EQ(e.detail(), "Inference failed: oom");

  // The dimension is fixed at construction; the model id follows the provider.
  provider->cfg.dimension = 5;
  EXPECT_EQ(a.dimension(), 3U);
  EXPECT_EQ(a.model_id(), "local_gemma:embeddinggemma-300m:5");
}

TEST(RagAdapters, DefaultProviderAndNullEmbedder) {
  llm::EmbeddingManager manager("local_gemma");
  auto e = rag_error_of([&] { EmbeddingAdapter::from_default(manager); });
  EXPECT_EQ(e.kind(), RagError::Kind::Embedding);
  EXPECT_EQ(e.detail(), "no default provider: Provider not found: local_gemma");
  ASSERT_TRUE(manager.register_provider(std::make_shared<TableProvider>()));
  EXPECT_EQ(EmbeddingAdapter::from_default(manager)->dimension(), 3U);

  NullEmbedder none(768);
  EXPECT_EQ(none.model_id(), kNoEmbedderModel);
  EXPECT_EQ(none.dimension(), 768U);
  EXPECT_EQ(rag_error_of([&] { none.embed_one("x"); }).kind(), RagError::Kind::Embedding);
}

TEST(RagAdapters, CompletionsPickRoleAndTemperature) {
  using llm::instance::ModelRole;
  fakes::ProviderHarness harness;
  auto& fake = harness.fake();
  llm::router::RouterTables tables;
  for (const char* id : {"chat", "assist", "ka"}) {
    llm::instance::ModelInstance i;
    i.id = id;
    i.model_id = std::string("model-") + id;
    i.api_base = fake.base_url() + "/v1";
    i.api_key = "k";
    tables.instances.push_back(i);
  }
  tables.roles[ModelRole::Chat] = {"chat", {}, "chat", false, ModelRole::Chat};
  tables.roles[ModelRole::Assist] = {"assist", {}, "assist", false, ModelRole::Assist};
  tables.roles[ModelRole::KnowledgeAnalysis] = {
      "ka", {}, "ka", false, ModelRole::KnowledgeAnalysis};
  auto service = std::make_shared<llm::service::LlmService>(
      std::make_shared<llm::router::ModelRouter>(tables));
  LlmServiceAdapter adapter(service, "acct-1");

  struct Case {
    RagLlmTask task;
    const char* model;
    double temperature;
  };
  const Case cases[] = {{RagLlmTask::Extraction, "model-ka", 0.1},
                        {RagLlmTask::Answer, "model-chat", 0.7},
                        {RagLlmTask::Summary, "model-assist", 0.1}};
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    fake.enqueue(fakes::Reply::text_reply({"  reply ", "text"}));
    const auto text = harness.run(adapter.complete(cases[n].task, "sys", "user", 77));
    EXPECT_EQ(text, "  reply text");
    const auto body = boost::json::parse(fake.requests().at(n).body).as_object();
    EXPECT_EQ(body.at("model").as_string(), cases[n].model);
    EXPECT_NEAR(body.at("temperature").to_number<double>(), cases[n].temperature, 1e-6);
    EXPECT_EQ(body.at("max_tokens").to_number<int>(), 77);
    EXPECT_FALSE(body.contains("response_format"));
  }
  // Every instance fails (the router may fail over to the others).
  for (int i = 0; i < 3; ++i) fake.enqueue(fakes::Reply::error(400));
  auto failed = harness.run([&]() -> boost::asio::awaitable<std::string> {
    try {
      co_return co_await adapter.complete(RagLlmTask::Answer, "s", "u", 10);
    } catch (const RagError& e) {
      co_return std::string(e.kind() == RagError::Kind::Llm ? "llm" : "other");
    }
  }());
  EXPECT_EQ(failed, "llm");
}

}  // namespace
}  // namespace nolva::rag::store
