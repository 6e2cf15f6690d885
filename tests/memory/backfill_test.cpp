#include "memory/backfill.hpp"

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

class BackfillTest : public MemoryTest {};

TEST_F(BackfillTest, PendingMemoriesGetVectorsAndAFailingModelNeverSpins) {
  // Written while no model was loaded: every memory waits for its vector.
  for (int i = 0; i < 20; ++i) add("m" + std::to_string(i), "d");
  auto provider = std::make_shared<db::testing_support::FakeEmbedding>("fake", 4);
  store_->set_embedding_provider(provider);
  provider->fail = true;
  EXPECT_EQ(backfill::backfill_identity(*store_, "me", [] { return false; }), 0u);
  EXPECT_EQ(provider->calls.load(), 1);  // the failed batch is not retried in this run

  provider->fail = false;
  run_sync(backfill::run(store_, runtime::CancellationToken{}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE embedding_status = 'ok'"), 20);
  EXPECT_EQ(provider->seen.back().find("---"), std::string::npos);  // the body, not the header
}

TEST(BackfillBody, TheHeaderBlockIsCutOff) {
  EXPECT_EQ(backfill::body_of("---\nname: a\n---\n\nthe body"), "the body");
  EXPECT_EQ(backfill::body_of("no header"), "no header");
}

}  // namespace
}  // namespace nolva::memory::test
