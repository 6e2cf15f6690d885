// The local embedding model on the real runtime library and a tiny generated model: the
// library binding, the tokenizer file, batching, pooling and normalisation all run for real.

#include <gtest/gtest.h>

#include <cmath>

#include "llm/embedding/onnx_loader.hpp"
#include "llm/embedding/providers/local_onnx.hpp"
#include "llm/embedding/tokenizer.hpp"
#include "local_model_fixture.hpp"

namespace nolva::llm::embedding::test {
namespace {

using providers::local_onnx::LocalOnnxEmbedding;
using Kind = EmbeddingError::Kind;

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i];
  return dot / (norm(a) * norm(b));
}

class RealOnnxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = real_runtime();
    model_ = new TinyModel();
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
    runtime_.reset();
  }
  void SetUp() override {
    ASSERT_NE(runtime_, nullptr);
    ASSERT_TRUE(model_->written()) << "scripts/tiny-embedding-model failed (python3-onnx?)";
  }
  static std::shared_ptr<LocalOnnxEmbedding> load(LocalOnnxConfig config) {
    auto m = LocalOnnxEmbedding::load(std::move(config), runtime_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  static inline std::shared_ptr<OnnxRuntime> runtime_;
  static inline TinyModel* model_ = nullptr;
};

TEST_F(RealOnnxTest, TheLibraryLoadsThroughTheLoaderWithItsVersion) {
  EXPECT_EQ(runtime_->version(), "1.22.0");
  auto rt = onnx_loader::load_first({fs::path("/nonexistent") / "x.so", real_library()});
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->path(), real_library());
  EXPECT_EQ((*rt)->version(), "1.22.0");
}

TEST_F(RealOnnxTest, TheGeneratedTokenizerSplitsWordsAndAddsTheSpecialTokens) {
  auto tokenizer = Tokenizer::from_file(model_->dir() / "tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  tokenizer->set_padding(PaddingParams{});
  auto enc = tokenizer->encode_batch({"Hello world", "hello fox jumps!"}, true);
  ASSERT_TRUE(enc) << enc.error();
  ASSERT_EQ(enc->size(), 2u);
  const auto& first = (*enc)[0];
  const auto& second = (*enc)[1];
  ASSERT_EQ(second.ids.size(), 6u);  // <bos> hello fox jumps ! <eos>
  EXPECT_EQ(second.ids.front(), 2u);
  EXPECT_EQ(second.ids.back(), 1u);
  EXPECT_EQ(first.ids.size(), 6u);  // padded to the batch's longest
  EXPECT_EQ(first.ids[1], second.ids[1]);  // "Hello" lower-cased like "hello"
  EXPECT_EQ(first.attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0}));
  // A word outside the vocabulary is pieced, not lost.
  auto pieces = tokenizer->encode_batch({"foxes"}, false);
  ASSERT_TRUE(pieces);
  EXPECT_GT((*pieces)[0].ids.size(), 1u);
  EXPECT_EQ(std::count((*pieces)[0].ids.begin(), (*pieces)[0].ids.end(), 3u), 0);
}

TEST_F(RealOnnxTest, EmbeddingsAreUnitVectorsIndependentOfBatchingAndPadding) {
  auto model = load(model_->config());
  ASSERT_TRUE(model);
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i) {
    std::string t = "the user prefers tea in the morning";
    for (int k = 0; k < i % 7; ++k) t += " and coffee";
    texts.push_back(t + " " + std::to_string(i));
  }
  auto all = model->embed(texts);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->embeddings.size(), texts.size());
  for (const auto& v : all->embeddings) {
    ASSERT_EQ(v.size(), 768u);
    EXPECT_NEAR(norm(v), 1.0, 1e-4);
  }
  // Each text alone (no padding, batch of one) gives the vector it got inside a padded chunk.
  for (std::size_t i : {0u, 6u, 33u, 69u}) {
    auto one = model->embed({texts[i]});
    ASSERT_TRUE(one);
    EXPECT_GT(cosine(one->embeddings[0], all->embeddings[i]), 0.99999) << i;
  }
  // Different texts, different vectors; the same text, the same vector.
  EXPECT_LT(cosine(all->embeddings[0], all->embeddings[6]), 0.999);
  auto again = model->embed({texts[0]});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->embeddings[0], model->embed({texts[0]})->embeddings[0]);
}

TEST_F(RealOnnxTest, AFileThatIsNotAGraphIsAModelLoadErrorWithTheRuntimesText) {
  TinyModel broken;
  ASSERT_TRUE(broken.written());
  const fs::path graph = broken.dir() / "onnx" / "model_quantized.onnx";
  std::ofstream(graph, std::ios::trunc) << "not a graph";
  auto m = LocalOnnxEmbedding::load(broken.config(), runtime_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), Kind::ModelLoad);
  EXPECT_TRUE(m.error().text().starts_with("ORT failed to load " + quoted(graph) + ": "))
      << m.error().text();
}

}  // namespace
}  // namespace nolva::llm::embedding::test
