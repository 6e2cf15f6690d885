// The application binary as a user runs it: a chat whose model schedules a turn of its
// own in the conversation, the turn that timer starts, the schedule routes on an interval
// schedule, and a signed-out application that fires nothing until the next sign-in.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "db/account.hpp"

namespace nolva::testing {
namespace {

namespace bj = boost::json;

fakes::Reply tool_reply(const std::string& id, const bj::value& args) {
  fakes::Reply r;
  r.tool_calls.push_back({id, "self_schedule", {bj::serialize(args)}});
  r.streamed = true;
  return r;
}

// A streamed text reply: the turn's one-shot side requests leave it alone.
fakes::Reply text(std::vector<std::string> pieces) {
  auto r = fakes::Reply::text_reply(std::move(pieces));
  r.streamed = true;
  return r;
}

class AppScheduleTest : public AppFixture {
 protected:
  // Frames until `done` says so (or the socket goes quiet); every frame seen.
  std::vector<bj::value> until(const Socket& s, const std::function<bool(const bj::value&)>& done) {
    std::vector<bj::value> frames;
    while (true) {
      auto f = next(s);
      if (f.is_null()) {
        ADD_FAILURE() << "the awaited frame never came";
        return frames;
      }
      frames.push_back(f);
      if (done(f)) return frames;
    }
  }
  static bool is(const bj::value& f, std::string_view type) { return f.at("type") == bj::value(type); }
  // The conversation of a sent message, once its turn has ended.
  std::string turn(const Socket& s, const std::string& rid, bj::object action) {
    action["action"] = "chat.send";
    action["rid"] = rid;
    send(s, action);
    std::string conv;
    until(s, [&](const bj::value& f) {
      if (is(f, "chat.ack") && f.at("payload").at("rid") == bj::value(rid))
        conv = f.at("payload").at("conversationId").as_string();
      return is(f, "ContextWindowUpdated") && !conv.empty() &&
             f.at("payload").at("conversationId") == bj::value(conv);
    });
    return conv;
  }
  // Signs in with a model and a project; the account's tools run without asking, so
  // that a scripted turn's self_schedule call goes through.
  std::string signed_in_project() {
    const auto project = sign_in_with_model_and_project();
    const auto r = call("PUT", "/api/approvals/mode", bj::object{{"mode", "full"}, {"global", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    return project;
  }
  bj::array unified() { return json_ok("GET", "/api/schedules/unified").at("schedules").as_array(); }
};

TEST_F(AppScheduleTest, AScheduledTurnRunsInItsConversationAndLeavesNoSchedule) {
  const std::string project = signed_in_project();
  auto socket = connect();
  provider_.fake().enqueue(tool_reply(
      "call_1", bj::object{{"items", bj::array{bj::object{
                                         {"type", "register"},
                                         {"data", {{"kind", "agent.chat_turn"},
                                                   {"when", {{"after_ms", 1500}}},
                                                   {"target", {{"kind", "conversation"}}},
                                                   {"payload", {{"message", "提醒我喝水"}}}}}}}}}));
  provider_.fake().enqueue(text({"好的,", "1.5 秒后提醒你。"}));
  provider_.fake().enqueue(text({"该喝水了。"}));
  const auto conv = turn(socket, "r1", {{"message", "过一会儿提醒我喝水"}, {"projectId", project}});
  ASSERT_FALSE(conv.empty());

  // Registered, fired and deleted: announced on the stream in that order.
  std::vector<std::string> events;
  std::string schedule_id;
  const auto start = std::chrono::steady_clock::now();
  until(socket, [&](const bj::value& f) {
    const std::string type(f.at("type").as_string());
    if (type.starts_with("Schedule")) {
      events.push_back(type);
      schedule_id = f.at("payload").at("schedule_id").as_string();
    }
    return type == "ScheduleDeleted";
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The registration may have been announced before the turn ended.
  if (!events.empty() && events.front() != "ScheduleRegistered") events.insert(events.begin(), "ScheduleRegistered");
  EXPECT_EQ(events, (std::vector<std::string>{"ScheduleRegistered", "ScheduleFired", "ScheduleDeleted"}));
  EXPECT_TRUE(schedule_id.starts_with("sch_")) << schedule_id;

  // The trigger's turn lands in the conversation with its reply.
  ASSERT_TRUE(wait_until([&] {
    const auto messages = history(conv);
    return !messages.empty() && messages.back().at("content") == "该喝水了。";
  }, std::chrono::seconds(30))) << history(conv);
  const auto messages = history(conv);
  bool triggered = false;
  for (const auto& m : messages) {
    if (m.at("role") == "user" && m.at("content") == "[定时任务触发] 提醒我喝水") triggered = true;
  }
  EXPECT_TRUE(triggered) << messages;
  EXPECT_TRUE(unified().empty());
}

TEST_F(AppScheduleTest, TheRoutesPauseRetimeAndDeleteAnIntervalSchedule) {
  const std::string project = signed_in_project();
  auto socket = connect();
  provider_.fake().enqueue(tool_reply(
      "call_iv", bj::object{{"items", bj::array{bj::object{
                                          {"type", "register"},
                                          {"data", {{"kind", "agent.chat_turn"},
                                                    {"when", {{"every_ms", 3'600'000}}},
                                                    {"target", {{"kind", "conversation"}}},
                                                    {"dedup_key", "hourly"},
                                                    {"payload", {{"message", "看一眼订单"}}}}}}}}}));
  provider_.fake().enqueue(text({"已设置每小时检查。"}));
  ASSERT_FALSE(turn(socket, "r1", {{"message", "每小时看一眼订单"}, {"projectId", project}}).empty());

  auto list = unified();
  ASSERT_EQ(list.size(), 1u) << list;
  const std::string id(list[0].at("id").as_string());
  EXPECT_EQ(list[0].at("source"), "agent_schedule");
  EXPECT_EQ(list[0].at("spec_label"), "every 1h");
  EXPECT_EQ(list[0].at("enabled"), true);
  const std::string path = "/api/schedules/agent_schedule/" + id;

  EXPECT_EQ(json_ok("POST", path + "/enabled", bj::object{{"enabled", false}}),
            (bj::value{{"ok", true}, {"id", id}, {"enabled", false}}));
  EXPECT_EQ(unified()[0].at("enabled"), false);
  const auto respec = json_ok("POST", path + "/spec", bj::object{{"cron", " 0 9 * * * "}});
  EXPECT_EQ(respec.at("spec_label"), "0 9 * * *(本地)");
  const auto plain = json_ok("GET", "/api/schedules").at("schedules").as_array();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].at("spec_label"), "0 9 * * *(本地)");
  EXPECT_EQ(plain[0].at("target_kind"), "conversation");

  // Refusals change nothing.
  struct Refusal {
    std::string method, path;
    bj::value body;
    int status;
  } refusals[] = {
      {"POST", path + "/spec", bj::object{{"cron", "* * * * * *"}}, 400},
      {"POST", path + "/spec", bj::object{{"every_ms", 1000}}, 400},
      {"POST", path + "/spec", bj::object{{"every_ms", 60000}, {"cron", "0 9 * * *"}}, 400},
      {"DELETE", "/api/schedules/js_pipeline/" + id, nullptr, 400},
      {"DELETE", "/api/schedules/Agent_schedule/" + id, nullptr, 400},
      {"DELETE", "/api/schedules/agent_schedule/sch_missing", nullptr, 404},
  };
  for (const auto& r : refusals) EXPECT_EQ(call(r.method, r.path, r.body).status, r.status) << r.path << " " << r.body;
  EXPECT_EQ(unified()[0].at("spec_label"), "0 9 * * *(本地)");

  EXPECT_EQ(json_ok("DELETE", path), (bj::value{{"ok", true}, {"id", id}}));
  EXPECT_TRUE(unified().empty());
}

TEST_F(AppScheduleTest, SignedOutNothingFiresAndTheNextSignInCatchesUp) {
  const std::string project = signed_in_project();
  auto socket = connect();
  provider_.fake().enqueue(tool_reply(
      "call_out", bj::object{{"items", bj::array{bj::object{
                                           {"type", "register"},
                                           {"data", {{"kind", "agent.chat_turn"},
                                                     {"when", {{"after_ms", 2000}}},
                                                     {"target", {{"kind", "conversation"}}},
                                                     {"payload", {{"message", "稍后再问"}}}}}}}}}));
  provider_.fake().enqueue(text({"好。"}));
  const auto conv = turn(socket, "r1", {{"message", "两秒后再问我"}, {"projectId", project}});
  ASSERT_FALSE(conv.empty());
  json_ok("POST", "/api/auth/logout");
  EXPECT_EQ(call("GET", "/api/schedules/unified").status, 401);

  // Well past the due time: the row is still stored, unfired.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto dbs = db::open_account_databases((dir_ / "data" / "accounts" / account_id_).string());
  EXPECT_EQ(dbs.queue.get()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM agent_schedules").value_or(-1), 1);

  // Signed in again, the missed schedule fires once and its turn runs.
  provider_.fake().set_default_reply(fakes::Reply::text_reply({"现在问你。"}));
  sign_in();
  ASSERT_TRUE(wait_until([&] {
    return dbs.queue.get()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM agent_schedules").value_or(-1) == 0;
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] {
    const auto r = call("GET", "/api/chat/conversations/" + conv);
    return r.status == 200 && r.body.find("[定时任务触发] 稍后再问") != std::string::npos;
  }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace nolva::testing
