#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log/logging.hpp"
#include "llm/embedding/providers/lazy.hpp"
#include "local_model_fixture.hpp"

namespace nolva::llm::embedding::test {
namespace {

using providers::lazy::LazyOnnxProvider;
using providers::local_onnx::LocalOnnxEmbedding;
using Kind = EmbeddingError::Kind;

class LazyProviderTest : public ::testing::Test {
 protected:
  // A provider over `folder` that loads with the stand-in runtime.
  std::shared_ptr<LazyOnnxProvider> make(const ModelFolder& folder, std::string id) {
    auto config = folder.config();
    config.id = std::move(id);
    return std::make_shared<LazyOnnxProvider>(
        std::move(config), [rt = runtime_](providers::local_onnx::LocalOnnxConfig c) {
          return LocalOnnxEmbedding::load(std::move(c), rt);
        });
  }
  std::shared_ptr<OnnxRuntime> runtime_ = standin_runtime();
};

TEST_F(LazyProviderTest, CallsDuringTheLoadWaitAndTheModelLoadsOnce) {
  ModelFolder folder;
  const fs::path gate = folder.path("gate");
  const fs::path names = folder.path("names.log");
  folder.write_graph({{"gate", gate.string()}, {"thread_name_log", names.string()}});
  logging::LogCapture logs;
  auto provider = make(folder, "local_gemma_chat");

  // Known before the model is.
  EXPECT_EQ(provider->config().id, "local_gemma_chat");
  EXPECT_EQ(provider->config().dimension, 768u);
  EXPECT_EQ(provider->config().model, "embeddinggemma-300m");
  auto health = provider->healthcheck();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "Internal error: embedding model still loading (background)");

  std::vector<std::future<EmbedResult<EmbedBatch>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return provider->embed({"hello world"}); }));
  }
  auto one = std::async(std::launch::async, [&] { return provider->embed_one("hello"); });
  for (auto& c : calls) {
    EXPECT_EQ(c.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  std::ofstream(gate) << "open";
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->embeddings.size(), 1u);
  }
  auto single = one.get();
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(single->size(), 768u);
  EXPECT_TRUE(provider->healthcheck());

  // One load, on the provider's own thread (the system keeps 15 bytes of its name).
  EXPECT_EQ(lines_of(names), std::vector<std::string>{"lazy-onnx-local"});
  EXPECT_EQ(provider->loader_thread_name(), "lazy-onnx-local_gemma_chat");
  EXPECT_TRUE(logs.contains(
      "Lazy ONNX embedding session loaded (background) provider_id=local_gemma_chat load_ms="));
  // The provider's config is what the loaded model reports.
  auto model = provider->wait_ready();
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->config().id, provider->config().id);
  EXPECT_EQ((*model)->config().batch_size, provider->config().batch_size);
}

TEST_F(LazyProviderTest, AFailedLoadIsLoggedOnceAndFinal) {
  ModelFolder folder;
  fs::remove(folder.dir() / "tokenizer.json");
  logging::LogCapture logs;
  auto provider = make(folder, "local_gemma_ingest");
  const std::string load_text =
      "Model load failed: required file not found: " + quoted(folder.dir() / "tokenizer.json");

  auto r = provider->embed({"hello"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ModelLoad);
  EXPECT_EQ(r.error().text(), load_text);
  EXPECT_EQ(r.error().message(), "Model load failed: " + load_text);
  for (int i = 0; i < 2; ++i) {
    auto o = provider->embed_one("hello");
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), load_text);
    auto h = provider->healthcheck();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), Kind::ModelLoad);
    EXPECT_EQ(h.error().text(), load_text);
  }
  int errors = 0;
  for (const auto& rec : logs.records()) {
    if (rec.message.find("Lazy ONNX embedding session load failed") != std::string::npos) {
      ++errors;
      EXPECT_EQ(rec.message,
                "Lazy ONNX embedding session load failed provider_id=local_gemma_ingest error=" +
                    load_text);
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(LazyProviderTest, ALoaderThatDiesWithoutAResultClosesTheCell) {
  ModelFolder folder;
  auto config = folder.config();
  LazyOnnxProvider provider(std::move(config),
                            [](providers::local_onnx::LocalOnnxConfig)
                                -> EmbedResult<std::shared_ptr<LocalOnnxEmbedding>> {
                              throw std::runtime_error("loader crashed");
                            });
  auto r = provider.embed({"hello"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Internal error: lazy embedding loader channel closed without completing");
  auto h = provider.healthcheck();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "Internal error: embedding model still loading (background)");
}

TEST_F(LazyProviderTest, TwoProvidersInTheManagerLoadTheirOwnModels) {
  ModelFolder folder;
  EmbeddingManager manager("local_gemma_ingest");
  auto ingest = make(folder, "local_gemma_ingest");
  auto chat = make(folder, "local_gemma_chat");
  ASSERT_TRUE(manager.register_provider(ingest));
  ASSERT_TRUE(manager.register_provider(chat));
  auto again = manager.register_provider(make(folder, "local_gemma_chat"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::ProviderAlreadyRegistered);

  auto def = manager.default_provider();
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->config().id, "local_gemma_ingest");
  auto a = (*def)->embed_one("hello world");
  auto b = chat->embed_one("hello world");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(ingest->wait_ready().value(), chat->wait_ready().value());
}

}  // namespace
}  // namespace nolva::llm::embedding::test
