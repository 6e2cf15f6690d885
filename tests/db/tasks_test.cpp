#include "db/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "business_fixture.hpp"
#include "db/projects.hpp"

namespace nolva::db::tasks {
namespace {

namespace json = boost::json;

class TasksTest : public testing_support::BusinessDbTest {
 protected:
  TasksTest() : lease_(pool_.get()), conn_(lease_.conn()) {}
  Task make(const std::string& conv = "c", const std::string& owner = "agent") {
    return create_task(conn_, {"goal", owner, conv});
  }
  PooledConnection lease_;
  Connection& conn_;
};

TEST_F(TasksTest, IdsHaveThePrefixAndSixteenHexDigits) {
  const std::regex shape("^(task_|pl_|st_)[0-9a-f]{16}$");
  for (int i = 0; i < 50; ++i) {
    for (const auto& id : {gen_task_id(), gen_plan_id(), gen_step_id()}) {
      ASSERT_TRUE(std::regex_match(id, shape)) << id;
      const char first = id[id.find('_') + 1];
      EXPECT_TRUE(first == '8' || first == '9' || first == 'a' || first == 'b') << id;
    }
  }
}

TEST_F(TasksTest, CreationStoresTheConversationsProjectButDoesNotReturnIt) {
  const auto p = projects::create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  conversation("c", p.id);
  const auto t = make("c");
  EXPECT_EQ(t.project_id, std::nullopt);
  EXPECT_EQ(get_task(conn_, t.id)->project_id, p.id);
  EXPECT_EQ(get_task(conn_, make("unknown").id)->project_id, std::nullopt);
  EXPECT_FALSE(get_task(conn_, "task_missing"));
}

TEST_F(TasksTest, JsonOfAFreshTaskHasExactlyTheRequiredKeys) {
  const auto t = make();
  const auto o = to_json(t);
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "goal_md", "status", "owner_agent_id",
                                            "origin_conversation_id", "created_at", "project_id"}));
  EXPECT_TRUE(o.at("project_id").is_null());
  EXPECT_EQ(o.at("status"), "active");
}

TEST_F(TasksTest, UnknownStatusTextsReadAsActive) {
  const auto t = make();
  for (const auto& [stored, expected] :
       std::vector<std::pair<std::string, TaskStatus>>{{"archived", TaskStatus::Archived},
                                                       {"abandoned", TaskStatus::Abandoned},
                                                       {"Archived", TaskStatus::Active},
                                                       {"weird", TaskStatus::Active}}) {
    exec("UPDATE tasks SET status = ?1 WHERE id = ?2", stored, t.id);
    EXPECT_EQ(get_task(conn_, t.id)->status, expected) << stored;
    EXPECT_EQ(list_task_gc_view(conn_).at(t.id).status, expected) << stored;
  }
}

TEST_F(TasksTest, ListFiltersAndOrdersNewestFirst) {
  auto a = make("c", "x");
  auto b = make("c", "y");
  auto c = make("c", "x");
  exec("UPDATE tasks SET created_at = 1 WHERE id = ?1", a.id);
  exec("UPDATE tasks SET created_at = 2 WHERE id = ?1", b.id);
  exec("UPDATE tasks SET created_at = 3 WHERE id = ?1", c.id);
  update_task_status(conn_, b.id, TaskStatus::Archived, "done");
  auto ids = [](const std::vector<Task>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(list_tasks(conn_, std::nullopt, std::nullopt, 2)),
            (std::vector<std::string>{c.id, b.id}));
  EXPECT_EQ(ids(list_tasks(conn_, std::string("x"), std::nullopt, 10)),
            (std::vector<std::string>{c.id, a.id}));
  EXPECT_EQ(ids(list_tasks(conn_, std::nullopt, TaskStatus::Archived, 10)),
            (std::vector<std::string>{b.id}));
}

TEST_F(TasksTest, ArchivingStampsTimeAndKeepsSummaryWhenNoneGiven) {
  const auto t = make();
  update_task_status(conn_, t.id, TaskStatus::Archived, "first");
  exec("UPDATE tasks SET archived_at = 5 WHERE id = ?1", t.id);
  update_task_status(conn_, t.id, TaskStatus::Archived, std::nullopt);
  auto got = get_task(conn_, t.id);
  EXPECT_GT(*got->archived_at, 5);
  EXPECT_EQ(got->archive_summary_md, "first");
  update_task_status(conn_, t.id, TaskStatus::Active, std::nullopt);
  got = get_task(conn_, t.id);
  EXPECT_EQ(got->status, TaskStatus::Active);
  EXPECT_TRUE(got->archived_at);  // reopening keeps the earlier archive time
  const auto o = to_json(*got);
  EXPECT_TRUE(o.contains("archived_at"));
  try {
    update_task_status(conn_, "task_nope", TaskStatus::Archived, std::nullopt);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "workspace not found: task_nope");
  }
}

TEST_F(TasksTest, WatchersAreAddedOnce) {
  const auto t = make();
  EXPECT_TRUE(upsert_task_watcher(conn_, t.id, "ses_1", "session"));
  const auto first = get_task(conn_, t.id)->watchers_json;
  EXPECT_FALSE(upsert_task_watcher(conn_, t.id, "ses_1", "session"));
  EXPECT_EQ(get_task(conn_, t.id)->watchers_json, first);
  ASSERT_TRUE(first && first->is_array());
  const auto& entry = first->get_array().at(0).get_object();
  std::vector<std::string> keys;
  for (const auto& kv : entry) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"watcher_id", "kind", "added_at"}));
  EXPECT_TRUE(upsert_task_watcher(conn_, "task_missing", "ses_1", "session"));
}

TEST_F(TasksTest, AWatchListThatIsNotAnArrayIsReplaced) {
  const auto t = make();
  exec(R"(UPDATE tasks SET watchers_json = '{"watcher_id":"ses_1"}' WHERE id = ?1)", t.id);
  EXPECT_TRUE(upsert_task_watcher(conn_, t.id, "ses_1", "session"));
  const auto w = get_task(conn_, t.id)->watchers_json;
  ASSERT_TRUE(w->is_array());
  EXPECT_EQ(w->get_array().size(), 1u);
  exec("UPDATE tasks SET watchers_json = 'broken' WHERE id = ?1", t.id);
  EXPECT_FALSE(get_task(conn_, t.id)->watchers_json);
}

TEST_F(TasksTest, WatchedByMatchesTheWatcherIdExactly) {
  const auto a = make();
  const auto b = make();
  const auto c = make();
  const auto d = make();
  upsert_task_watcher(conn_, a.id, "ses_1", "session");
  upsert_task_watcher(conn_, b.id, "other", "ses_1");  // the id only as a kind
  upsert_task_watcher(conn_, c.id, "SES_1", "session");
  upsert_task_watcher(conn_, d.id, "ses%1", "session");
  auto ids = [&](std::string_view w) {
    std::vector<std::string> out;
    for (const auto& t : list_tasks_watched_by(conn_, w, 10)) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids("ses_1"), (std::vector<std::string>{a.id}));
  EXPECT_EQ(ids("ses%1"), (std::vector<std::string>{d.id}));
  EXPECT_TRUE(ids("ses").empty());
}

TEST_F(TasksTest, WatcherIdsWithWildcardsDoNotCrowdOutTheLimit) {
  // "%" in a watcher id must not turn the pre-filter into "match everything":
  // otherwise other tasks fill the limit and the watched one is lost.
  const auto watched = make();
  exec("UPDATE tasks SET created_at = 1 WHERE id = ?1", watched.id);
  upsert_task_watcher(conn_, watched.id, "%", "session");
  for (int i = 0; i < 5; ++i) upsert_task_watcher(conn_, make().id, "x" + std::to_string(i), "s");
  const auto got = list_tasks_watched_by(conn_, "%", 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, watched.id);
}

}  // namespace
}  // namespace nolva::db::tasks
