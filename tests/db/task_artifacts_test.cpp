#include "db/task_artifacts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "business_fixture.hpp"

namespace nolva::db::tasks {
namespace {

namespace json = boost::json;

class TaskArtifactsTest : public testing_support::BusinessDbTest {
 protected:
  TaskArtifactsTest() : lease_(pool_.get()), conn_(lease_.conn()) {
    task_ = create_task(conn_, {"goal", "agent", "c"}).id;
  }
  Artifact put(const std::string& key, json::value v) {
    return put_artifact(conn_, {task_, key, "json", std::nullopt, std::nullopt, std::move(v)});
  }
  int64_t event(int64_t ts, const std::string& type = "e") {
    const int64_t id = append_event(conn_, {task_, type, std::nullopt, json::object{}});
    conn_.execute("UPDATE task_events SET ts = ?1 WHERE id = ?2", ts, id);
    return id;
  }
  PooledConnection lease_;
  Connection& conn_;
  std::string task_;
};

TEST_F(TaskArtifactsTest, VersionsCountUpPerKey) {
  EXPECT_EQ(put("a", json::value(1)).version, 1);
  EXPECT_EQ(put("a", json::value(2)).version, 2);
  EXPECT_EQ(put("b", json::value(3)).version, 1);
  EXPECT_EQ(get_artifact_latest(conn_, task_, "a")->version, 2);
  EXPECT_EQ(get_artifact(conn_, task_, "a", 1)->value_json, json::value(1));
  EXPECT_FALSE(get_artifact(conn_, task_, "a", 9));
  EXPECT_FALSE(get_artifact_latest(conn_, task_, "zz"));
}

TEST_F(TaskArtifactsTest, LatestListFollowsCreationTimeOfTheNewestVersion) {
  put("a", json::value(1));
  exec("UPDATE task_artifacts SET created_at = 10 WHERE key = 'a'");
  put("b", json::value(1));
  exec("UPDATE task_artifacts SET created_at = 20 WHERE key = 'b'");
  auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& a : list_artifacts_latest(conn_, task_)) {
      out.push_back(a.key + std::to_string(a.version));
    }
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"b1", "a1"}));
  put("a", json::value(2));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a2", "b1"}));
}

TEST_F(TaskArtifactsTest, ValueUpdateChangesOnlyThatVersion) {
  const auto a = put("a", json::value("bulk"));
  exec("UPDATE task_artifacts SET created_at = 7");
  EXPECT_TRUE(update_artifact_value_json(conn_, task_, "a", 1, json::value("file ref")));
  const auto got = get_artifact(conn_, task_, "a", 1);
  EXPECT_EQ(got->value_json, json::value("file ref"));
  EXPECT_EQ(got->created_at, 7);
  EXPECT_FALSE(update_artifact_value_json(conn_, task_, "a", 2, json::value(0)));
  (void)a;
}

TEST_F(TaskArtifactsTest, OptionalProducersAreLeftOutOfJson) {
  const auto a = put("a", json::value(1));
  EXPECT_FALSE(to_json(a).contains("produced_by_agent"));
  EXPECT_FALSE(to_json(a).contains("produced_by_step_id"));
  const auto ev = list_events(conn_, task_, 10);
  append_event(conn_, {task_, "x", std::nullopt, json::value(nullptr)});
  const auto e = list_events(conn_, task_, 10).back();
  EXPECT_FALSE(to_json(e).contains("agent_id"));
  EXPECT_EQ(e.payload_json, json::object{});  // a null payload is stored as {}
  (void)ev;
}

TEST_F(TaskArtifactsTest, WritesForUnknownTasksFailOnTheForeignKey) {
  EXPECT_THROW(put_artifact(conn_, {"task_nope", "a", "json", {}, {}, json::value(1)}), DbError);
  EXPECT_THROW(append_event(conn_, {"task_nope", "e", {}, json::object{}}), DbError);
}

TEST_F(TaskArtifactsTest, EventsWithEqualTimesComeInIdOrder) {
  const auto a = event(5);
  const auto b = event(5);
  const auto c = event(1);
  std::vector<int64_t> ids;
  for (const auto& e : list_events(conn_, task_, 10)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{c, a, b}));
}

TEST_F(TaskArtifactsTest, SnapshotShowsTheNewestPlansAndTheNewestEventsOldestFirst) {
  for (int i = 0; i < 60; ++i) {
    const auto p = create_plan(conn_, {task_, "p" + std::to_string(i), "t", json::array{}, 1});
    conn_.execute("UPDATE task_plans SET created_at = ?1 WHERE id = ?2", i, p.id);
    if (i == 59) insert_steps(conn_, p.id, {{"s1", "rpc.a", {}, json::object{}}});
  }
  {
    Transaction tx(conn_);
    for (int i = 0; i < 250; ++i) event(i);
    tx.commit();
  }
  put("a", json::value(1));
  const auto snap = get_task_snapshot(conn_, task_);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->plans.size(), 50u);
  EXPECT_EQ(snap->plans.front().plan.goal_md, "p59");
  EXPECT_EQ(snap->plans.back().plan.goal_md, "p10");
  EXPECT_EQ(snap->plans.front().steps.size(), 1u);
  ASSERT_EQ(snap->recent_events.size(), 200u);
  EXPECT_EQ(snap->recent_events.front().ts, 50);  // the 200 newest of 250
  EXPECT_EQ(snap->recent_events.back().ts, 249);
  EXPECT_TRUE(std::is_sorted(snap->recent_events.begin(), snap->recent_events.end(),
                             [](const auto& x, const auto& y) { return x.ts < y.ts; }));
  EXPECT_EQ(snap->artifacts.size(), 1u);
  // list_events keeps its documented order: the oldest first, cut at the limit.
  EXPECT_EQ(list_events(conn_, task_, 200).back().ts, 199);

  std::vector<std::string> keys;
  for (const auto& kv : to_json(*snap)) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "plans", "artifacts", "recent_events"}));
  EXPECT_EQ(to_json(*snap).at("plans").as_array().at(0).as_object().begin()->key(), "plan");
  EXPECT_FALSE(get_task_snapshot(conn_, "task_unknown"));
}

}  // namespace
}  // namespace nolva::db::tasks
