#include "llm/embedding/providers/local_onnx.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llm/embedding/pooling.hpp"
#include "local_model_fixture.hpp"

namespace nolva::llm::embedding::test {
namespace {

using providers::local_onnx::LocalOnnxEmbedding;
using Kind = EmbeddingError::Kind;

TEST(EmbeddingPooling, NormalisationAndMaskedMean) {
  std::vector<float> v{3, 4};
  l2_normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zero{0, 0, 0};
  l2_normalize(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));

  // Two rows of two tokens of width 2; the second row's mask is all zeros.
  const std::vector<float> hidden{1, 0, 3, 4, 9, 9, 9, 9};
  const std::vector<std::int64_t> mask{1, 1, 0, 0};
  const auto pooled = masked_mean_pool(hidden, 2, 2, 2, mask);
  ASSERT_EQ(pooled.size(), 2u);
  // mean (2, 2) → unit length
  EXPECT_FLOAT_EQ(pooled[0][0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(pooled[0][1], std::sqrt(0.5f));
  EXPECT_EQ(pooled[1], (std::vector<float>{0, 0}));

  const auto rows = normalize_rows(std::vector<float>{0, 5, 0, 0}, 2, 2);
  EXPECT_EQ(rows, (std::vector<std::vector<float>>{{0, 1}, {0, 0}}));
}

class LocalOnnxTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalOnnxEmbedding> load(const ModelFolder& folder) {
    auto m = LocalOnnxEmbedding::load(folder.config(), runtime_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }
  std::shared_ptr<OnnxRuntime> runtime_ = standin_runtime();
};

TEST_F(LocalOnnxTest, ConfigurationOfTheBundledModel) {
  const auto c = LocalOnnxConfig::embeddinggemma_300m("/m");
  EXPECT_EQ(c.onnx_file, fs::path("onnx/model_quantized.onnx"));
  const EmbedConfig e = c.embed_config();
  EXPECT_EQ(e.id, "local_gemma");
  EXPECT_EQ(e.model, "embeddinggemma-300m");
  EXPECT_EQ(e.dimension, 768u);
  EXPECT_EQ(e.max_tokens, 2048u);
  EXPECT_EQ(e.batch_size, 32u);
  EXPECT_EQ(c.inference_permits, 2u);
  EXPECT_EQ(c.intra_threads, 2u);

  testing::ScopedEnv env(providers::local_onnx::kModelDirVariable, "/opt/models/gemma");
  EXPECT_EQ(providers::local_onnx::model_dir_from_env(), fs::path("/opt/models/gemma"));
  testing::ScopedEnv blank(providers::local_onnx::kModelDirVariable, "  ");
  EXPECT_EQ(providers::local_onnx::model_dir_from_env(), std::nullopt);
}

TEST_F(LocalOnnxTest, EmptyInputFailsWithoutRunningTheModel) {
  ModelFolder folder;
  auto model = load(folder);
  ASSERT_TRUE(model);
  auto r = model->embed({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::EmptyInput);
  EXPECT_EQ(r.error().message(), "Empty input batch");
  EXPECT_TRUE(folder.runs().empty());
}

TEST_F(LocalOnnxTest, BatchesOf32InInputOrderWithUnitVectors) {
  ModelFolder folder;
  auto model = load(folder);
  ASSERT_TRUE(model);
  const std::vector<std::string> words = {"hello", "world", "the", "quick", "brown", "fox"};
  std::vector<std::string> texts;
  for (int i = 0; i < 33; ++i) {
    texts.push_back(words[i % words.size()] + std::string(" ") + words[(i / 6) % words.size()]);
  }
  texts[32] = "the quick brown fox jumps over the lazy dog";  // longest, alone in the last chunk
  auto batch = model->embed(texts);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->input_count, 33u);
  ASSERT_EQ(batch->embeddings.size(), 33u);
  EXPECT_EQ(folder.runs(), (std::vector<std::string>{"32 4", "1 11"}));
  for (const auto& v : batch->embeddings) {
    ASSERT_EQ(v.size(), 768u);
    EXPECT_NEAR(norm(v), 1.0, 1e-5);
  }
  // Input order, and padding leaves a text's vector alone: each equals the text on its own.
  for (int i : {0, 7, 31, 32}) {
    auto one = model->embed_one(texts[i]);
    ASSERT_TRUE(one);
    for (std::size_t d = 0; d < 768; ++d) {
      ASSERT_NEAR((*one)[d], batch->embeddings[i][d], 1e-6) << "text " << i << " dim " << d;
    }
  }
}

TEST_F(LocalOnnxTest, TokenCountExcludesPaddingAndLongTextsAreCut) {
  ModelFolder folder;
  auto model = load(folder);
  ASSERT_TRUE(model);
  // 1 + 2 special tokens, and 8 + 2.
  auto batch = model->embed({"hello", "the quick brown fox jumps over the dog"});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->token_count, 13u);
  EXPECT_EQ(folder.runs().back(), "2 10");

  std::string longest;
  for (int i = 0; i < 3000; ++i) longest += "word ";
  auto cut = model->embed({longest});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->token_count, 2048u);
  EXPECT_EQ(folder.runs().back(), "1 2048");
  EXPECT_NEAR(norm(cut->embeddings[0]), 1.0, 1e-5);
}

TEST_F(LocalOnnxTest, SentenceOutputAndPooledHiddenStatesAgree) {
  ModelFolder hidden(ModelFolder::Graph{{"output", "last_hidden_state"}});
  ModelFolder sentence(ModelFolder::Graph{{"output", "sentence_embedding"}});
  ModelFolder both(ModelFolder::Graph{{"output", "both"}});
  const std::vector<std::string> texts = {"hello world", "the quick brown fox jumps", "dog"};
  std::vector<std::vector<std::vector<float>>> got;
  for (const ModelFolder* f : {&hidden, &sentence, &both}) {
    auto model = load(*f);
    ASSERT_TRUE(model);
    auto b = model->embed(texts);
    ASSERT_TRUE(b) << b.error().message();
    got.push_back(b->embeddings);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t d = 0; d < 768; ++d) {
      ASSERT_NEAR(got[0][i][d], got[1][i][d], 1e-5);
      ASSERT_NEAR(got[1][i][d], got[2][i][d], 1e-6);
    }
  }
}

TEST_F(LocalOnnxTest, LoadFailures) {
  struct Case {
    std::string name;
    std::function<void(ModelFolder&, LocalOnnxConfig&)> arrange;
    Kind kind;
    std::function<std::string(const ModelFolder&)> text;
  };
  const std::vector<Case> cases = {
      {"graph missing", [](ModelFolder& f, LocalOnnxConfig&) { fs::remove(f.graph_file()); },
       Kind::ModelLoad,
       [](const ModelFolder& f) { return "required file not found: " + quoted(f.graph_file()); }},
      {"tokenizer missing",
       [](ModelFolder& f, LocalOnnxConfig&) { fs::remove(f.dir() / "tokenizer.json"); },
       Kind::ModelLoad,
       [](const ModelFolder& f) {
         return "required file not found: " + quoted(f.dir() / "tokenizer.json");
       }},
      {"graph refused",
       [](ModelFolder& f, LocalOnnxConfig&) {
         f.write_graph({{"fail_load", "bad graph"}});
       },
       Kind::ModelLoad,
       [](const ModelFolder& f) {
         return "ORT failed to load " + quoted(f.graph_file()) + ": bad graph";
       }},
      {"intra threads refused", [](ModelFolder&, LocalOnnxConfig& c) { c.intra_threads = 0; },
       Kind::ModelLoad,
       [](const ModelFolder&) {
         return std::string("set intra_threads: intra-op threads must be positive");
       }},
      {"tokenizer unreadable",
       [](ModelFolder& f, LocalOnnxConfig&) {
         std::ofstream(f.dir() / "tokenizer.json", std::ios::trunc)
             << R"({"model": {"type": "BPE"}})";
       },
       Kind::TokenizerLoad,
       [](const ModelFolder& f) {
         return "read tokenizer " + quoted(f.dir() / "tokenizer.json") +
                ": unsupported model type `BPE`";
       }},
      {"truncation below the special tokens",
       [](ModelFolder&, LocalOnnxConfig& c) { c.max_tokens = 1; }, Kind::TokenizerLoad,
       [](const ModelFolder&) {
         return std::string(
             "set truncation: truncation length 1 is below the 2 special tokens added");
       }},
  };
  for (const auto& c : cases) {
    ModelFolder folder;
    LocalOnnxConfig config = folder.config();
    c.arrange(folder, config);
    auto m = LocalOnnxEmbedding::load(config, runtime_);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), c.kind) << c.name;
    EXPECT_EQ(m.error().text(), c.text(folder)) << c.name;
  }
}

TEST_F(LocalOnnxTest, InferenceFailuresLeaveTheModelUsable) {
  struct Case {
    ModelFolder::Graph graph;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"dim", "1024"}},
       Kind::DimensionMismatch,
       "Dimension mismatch: provider produces 1024-d vectors but caller expected 768-d"},
      {{{"dim", "1024"}, {"output", "sentence_embedding"}},
       Kind::DimensionMismatch,
       "Dimension mismatch: provider produces 1024-d vectors but caller expected 768-d"},
      {{{"output", "none"}},
       Kind::Inference,
       "Inference failed: session output missing both `sentence_embedding` and "
       "`last_hidden_state`"},
      {{{"rank", "4"}}, Kind::Inference, "Inference failed: unexpected output rank 4; want 2 or 3"},
      {{{"dtype", "i64"}},
       Kind::Inference,
       "Inference failed: extract f32 tensor `last_hidden_state`: tensor element type is int64, "
       "not float"},
      {{{"fail_run", "device lost"}},
       Kind::Inference,
       "Inference failed: session.run: device lost"},
  };
  for (const auto& c : cases) {
    ModelFolder folder(c.graph);
    auto model = load(folder);
    ASSERT_TRUE(model);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = model->embed({"hello"});
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
    if (c.kind == Kind::DimensionMismatch) {
      auto r = model->embed({"hello"});
      EXPECT_EQ(r.error().expected(), 768u);
      EXPECT_EQ(r.error().produced(), 1024u);
    }
  }

  // A chunk that cannot be tokenised stops the call; the next call works.
  ModelFolder folder;
  std::ofstream(folder.dir() / "tokenizer.json", std::ios::trunc)
      << R"({"model": {"type": "WordLevel", "vocab": {"<bos>": 2, "<eos>": 1, "hello": 4}},
             "pre_tokenizer": {"type": "Whitespace"}})";
  auto model = load(folder);
  ASSERT_TRUE(model);
  auto bad = model->embed({"hello", "goodbye"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Tokenization failed: encode batch: text 1: no token for `goodbye` and no unk_token");
  EXPECT_TRUE(model->embed({"hello"}));
}

TEST_F(LocalOnnxTest, ConcurrentCallsNeverShareTheSession) {
  // The stand-in refuses a run that enters a session another run is in.
  ModelFolder folder(ModelFolder::Graph{{"work_ms", "2"}});
  auto model = load(folder);
  ASSERT_TRUE(model);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = model->embed({"hello world", "the dog"});
        if (r && r->embeddings.size() == 2) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(folder.runs().size(), 32u);
}

}  // namespace
}  // namespace nolva::llm::embedding::test
