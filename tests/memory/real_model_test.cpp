// Memories on the real ONNX Runtime with the tiny generated model: a new memory gets its
// vector when stored, and the backfill fills the ones stored while no model was loaded.

#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/embedding/onnx_runtime.hpp"
#include "llm/embedding/providers/local_onnx.hpp"
#include "memory/backfill.hpp"
#include "memory_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::memory::test {
namespace {

namespace local = llm::embedding::providers::local_onnx;

class RealModelMemories : public MemoryTest {};

TEST_F(RealModelMemories, NewMemoriesAreEmbeddedAndTheBackfillFillsOldOnes) {
  nolva::testing::TempDir model_dir;
  const std::string command = std::string("'") + NOLVA_TINY_MODEL_SCRIPT + "' '" +
                              model_dir.path().string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "scripts/tiny-embedding-model failed";
  auto runtime = llm::embedding::OnnxRuntime::load(NOLVA_ONNXRUNTIME_LIBRARY);
  ASSERT_TRUE(runtime) << runtime.error();
  auto model = local::LocalOnnxEmbedding::load(
      local::LocalOnnxConfig::embeddinggemma_300m(model_dir.path()), *runtime);
  ASSERT_TRUE(model) << model.error().message();

  // Stored before the model was there: pending.
  for (int i = 0; i < 20; ++i) add("old note " + std::to_string(i), "the user prefers tea");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE embedding_status = 'pending'"), 20);

  store_->set_embedding_provider(*model);
  store_->set_background_executor([](std::function<void()> f) { f(); });
  const auto fresh = add("new note", "reply in english");
  EXPECT_EQ(text("SELECT embedding_status FROM memories WHERE id = ?1", fresh.id), "ok");

  run_sync(backfill::run(store_, runtime::CancellationToken{}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE embedding_status = 'ok' AND "
                   "embedding_dim = 768"),
            21);
  // The vectors serve the pre-filter: the nearest memory to its own text is itself.
  const auto near = store_->vector_prefilter(
      "me", db::memories::embed_text_for("new note", "reply in english", "body of new note"), 1);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].first, fresh.id);
}

}  // namespace
}  // namespace nolva::memory::test
