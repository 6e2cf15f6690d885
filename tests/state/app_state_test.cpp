#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace nolva::state {
namespace {

std::shared_ptr<MountedAccount> account_in(const std::filesystem::path& dir, std::string id) {
  std::filesystem::create_directories(dir);
  const auto p = [&](const char* f) { return (dir / f).string(); };
  return std::make_shared<MountedAccount>(
      MountedAccount{std::move(id), dir.string(),
                     db::DbBundle::open(p("nolvaai.db"), p("rag.db"), p("queue.db"),
                                        p("site_map.db"), p("dataset.db")),
                     runtime::CancellationToken()});
}

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const NotMounted& e) {
    return e.what();
  }
  return "no failure";
}

TEST(AppState, AccessorsNameThemselvesWhileNothingIsMounted) {
  const AppState app = AppState::create(config::AppConfig::make_default(), nullptr);
  EXPECT_EQ(failure_of([&] { app.db(); }),
            "AppState::db() called when session is None (logout in progress?)");
  EXPECT_EQ(failure_of([&] { app.rag_db(); }), "AppState::rag_db() called when session is None");
  EXPECT_EQ(failure_of([&] { app.queue_db(); }),
            "AppState::queue_db() called when session is None");
  EXPECT_EQ(failure_of([&] { app.site_map_db(); }),
            "AppState::site_map_db() called when session is None");
  EXPECT_EQ(failure_of([&] { app.dataset_db(); }),
            "AppState::dataset_db() called when session is None");
  EXPECT_EQ(failure_of([&] { app.data_dir(); }), "data_dir() called when session is None");
  EXPECT_EQ(app.mounted(), nullptr);
}

TEST(AppState, CopiesShareTheSlotAndHeldPoolsOutliveASwap) {
  testing::TempDir dir;
  AppState app = AppState::create(config::AppConfig::make_default(),
                                  account_in(dir.path() / "accounts/a", "a"));
  const AppState copy = app;
  const db::DbPool old_pool = copy.db();
  old_pool.get()->execute("INSERT INTO config (key, value) VALUES ('marker', 'a')");

  auto previous = app.session->swap(account_in(dir.path() / "accounts/b", "b"));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->account_id, "a");
  previous.reset();

  EXPECT_EQ(copy.data_dir(), (dir.path() / "accounts/b").string());
  EXPECT_FALSE(
      copy.db().get()->query_scalar<std::string>("SELECT value FROM config WHERE key='marker'"));
  // The pool taken before the switch still reaches the old account's file.
  EXPECT_EQ(
      old_pool.get()->query_scalar<std::string>("SELECT value FROM config WHERE key='marker'"),
      "a");
}

TEST(WriteOnce, KeepsTheFirstValue) {
  WriteOnce<ApiSecurity> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set({"t1", 4000}));
  EXPECT_FALSE(cell.set({"t2", 5000}));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(cell.get()->token, "t1");
}

}  // namespace
}  // namespace nolva::state
