// A chat turn end to end inside one process: "chat.send" over a real /ws connection,
// the fake provider streaming text and a tool call, the rows in the account database,
// the history route, and stopping a slow turn over /ws and over HTTP.
#include <gtest/gtest.h>

#include "chat_turn_fixture.hpp"

namespace nolva::api::test {
namespace {

std::vector<bj::object> agent_events(const std::vector<bj::value>& frames) {
  std::vector<bj::object> out;
  for (const auto& f : frames) {
    if (f.at("type") == "AgentEvent") out.push_back(f.at("payload").as_object());
  }
  return out;
}

std::string row_summary(const db::conversations::MessageRecord& r) {
  return r.kind + "/" + r.role.value_or("") + "/" + r.content.value_or("");
}

TEST_F(ChatTurnTest, NewConversationStreamsAToolCallStoresTheTurnAndTitlesIt) {
  add_tool("file_ops", agent::runner::testing::echo);
  fake_.enqueue(text_then_call({"Let me ", "look."}, "call_1", "file_ops", R"({"op":"read"})"));
  fake_.enqueue(fakes::Reply::text_reply({"All ", "done."}));
  auto a = connect();
  auto b = connect();
  ready(a);
  ready(b);

  send(a, {{"action", "chat.send"},
           {"rid", "r1"},
           {"message", "Summarise the quarterly report please\nand more"},
           {"projectId", "  " + project_ + " "}});
  const auto frames = frames_until_turn_end(a);
  std::string conv;
  for (const auto& f : frames) {
    if (f.at("type") != "chat.ack") continue;
    EXPECT_EQ(f.at("payload").at("rid"), "r1");
    conv = f.at("payload").at("conversationId").as_string();
  }
  ASSERT_TRUE(conv.starts_with("ses_")) << conv;
  started_.push_back(conv);
  EXPECT_EQ(conv.size(), std::string("ses_yymmddabcd").size()) << conv;

  // The events: streamed text around one tool call, every one tagged with the conversation.
  std::string streamed;
  int starts = 0, results = 0;
  for (const auto& e : agent_events(frames)) {
    EXPECT_EQ(e.at("conversation_id"), bj::value(conv));
    const auto type = e.at("type").as_string();
    if (type == "content_delta") streamed += e.at("delta").as_string();
    if (type == "tool_call_start") {
      ++starts;
      EXPECT_EQ(e.at("callId"), "call_1");
      EXPECT_EQ(e.at("toolName"), "file_ops");
    }
    if (type == "tool_call_result") {
      ++results;
      EXPECT_TRUE(e.at("output").as_string().starts_with("echo")) << e;
    }
  }
  EXPECT_EQ(streamed, "Let me look.All done.");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(results, 1);

  // The other connection saw the turn but not the acknowledgement.
  for (const auto& f : frames_until_turn_end(b)) EXPECT_NE(f.at("type"), "chat.ack") << f;

  // Rows in turn order, and a title from the first line.
  ASSERT_TRUE(testing::wait_until([&] { return running().empty(); }));
  const auto stored = rows(conv);
  std::vector<std::string> got;
  for (const auto& r : stored) got.push_back(row_summary(r));
  const std::vector<std::string> want = {
      "message/user/Summarise the quarterly report please\nand more",
      "message/assistant/Let me look.", "tool_use/assistant/", "tool_result/tool/",
      "message/assistant/All done."};
  EXPECT_EQ(got, want);
  expect_well_formed(stored);
  const auto row = db::conversations::get_conversation(pool(), conv);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Summarise the quarterly report…");
  EXPECT_EQ(row->project_id, project_);
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(account_dir_) / "sessions" / conv));

  // The history view folds the call into the assistant message that made it.
  const auto detail = call("GET", "/api/chat/conversations/" + conv);
  ASSERT_EQ(detail.status, 200) << detail.body;
  const auto messages = parse_body(detail).at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u) << detail.body;
  const auto& calls = messages[1].at("toolCalls").as_array();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("callId"), "call_1");
  EXPECT_EQ(calls[0].at("status"), "completed");
  EXPECT_TRUE(calls[0].at("output").as_string().starts_with("echo"));
  EXPECT_EQ(messages[2].at("content"), "All done.");

  // A context-window snapshot is answered for the conversation.
  EXPECT_EQ(frames.back().at("payload").at("conversationId"), bj::value(conv));
}

TEST_F(ChatTurnTest, TurnsThatCannotStartAreAnsweredToTheSenderWithTheReason) {
  auto a = connect();
  ready(a);
  const struct {
    bj::object action;
    std::string error;
  } cases[] = {
      {{{"action", "chat.send"}, {"rid", "n1"}, {"message", "hi"}},
       "Validation error: 会话必须归属某个项目,请先选择项目"},
      {{{"action", "chat.send"}, {"rid", "n2"}, {"message", "hi"}, {"projectId", "  "}},
       "Validation error: 会话必须归属某个项目,请先选择项目"},
      {{{"action", "chat.send"}, {"rid", "n3"}, {"message", "hi"}, {"projectId", "prj_none"}},
       "Validation error: 项目不存在: prj_none"},
      {{{"action", "chat.send"},
        {"rid", "n4"},
        {"message", "hi"},
        {"conversationId", "../escape"},
        {"projectId", project_}},
       "Bad request: invalid conversation id: ../escape"},
  };
  for (const auto& c : cases) {
    send(a, c.action);
    const auto f = next(a);
    EXPECT_EQ(f.at("type"), "chat.error") << f;
    EXPECT_EQ(f.at("payload").at("rid"), c.action.at("rid"));
    EXPECT_EQ(f.at("payload").at("error"), bj::value(c.error)) << f;
  }
  EXPECT_TRUE(db::conversations::list_ai_chats(pool(), "acc1", 10, 0).empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(account_dir_) / "escape"));

  state_.auth = [] { return AuthView{false, ""}; };
  service_ = std::make_shared<chat::ChatService>([&] {
    auto deps = service_->deps();
    deps.auth = state_.auth;
    return deps;
  }());
  state_.chat->set(service_);
  send(a, {{"action", "chat.send"}, {"rid", "n5"}, {"message", "hi"}, {"projectId", project_}});
  EXPECT_EQ(next(a).at("payload").at("error"), "Unauthorized: Not authenticated");
}

TEST_F(ChatTurnTest, ASecondSendWhileATurnRunsTakesOverTheRegistryAndTheFirstRunsOn) {
  auto send_chat = [&](std::string message, std::optional<std::string> conv) {
    ::nolva::ws::ChatSend request;
    request.rid = "x";
    request.message = std::move(message);
    request.conversation_id = std::move(conv);
    request.project_id = project_;
    auto result = run(service_->execute_chat(std::move(request)));
    EXPECT_TRUE(result) << result.error().text();
    return result.value_or("");
  };
  fake_.enqueue(fakes::Reply::text_reply({"ready"}));
  const std::string conv = send_chat("hi", std::nullopt);
  started_.push_back(conv);
  ASSERT_TRUE(testing::wait_until([&] { return running().empty(); }));

  // Starts a turn whose model stream stops at a gate; the gate and the turn's flag.
  std::size_t requests = 1;
  auto start_held = [&](std::string text) {
    auto reply = fakes::Reply::text_reply({text, " end"});
    reply.gate = std::make_shared<fakes::Gate>();
    reply.gate_after = 1;
    fake_.enqueue(reply);
    send_chat(text, conv);
    ++requests;
    EXPECT_TRUE(testing::wait_until([&] { return fake_.request_count() == requests; }));
    return std::pair{reply.gate, account_->active->get(conv)};
  };
  const auto [second_gate, second_flag] = start_held("second");
  ASSERT_TRUE(second_flag.has_value());
  const auto [third_gate, third_flag] = start_held("third");
  EXPECT_NE(third_flag, second_flag);

  // Stop reaches the newer turn only; the earlier one finishes on its own.
  EXPECT_EQ(run(service_->execute_cancel(conv)), true);
  EXPECT_TRUE(third_flag->is_cancelled());
  EXPECT_FALSE(second_flag->is_cancelled());
  second_gate->open();
  third_gate->open();
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& r : rows(conv)) {
      if (r.content == "second end") return running().empty();
    }
    return false;
  }));
  // Without a conversation id every registered turn is asked to stop; none is left.
  EXPECT_EQ(run(service_->execute_cancel(std::nullopt)), false);
}

// How a test stops the running turn.
enum class StopVia { Socket, Http };

class ChatCancelTest : public ChatTurnTest, public ::testing::WithParamInterface<StopVia> {};

TEST_P(ChatCancelTest, StoppingASlowTurnEndsItWithEveryCallAnswered) {
  // The tool waits until the run abandons it.
  add_tool("file_ops", [](bj::value) -> boost::asio::awaitable<agent::types::ToolResult> {
    co_await agent::runner::testing::sleep_long();
    co_return agent::types::ToolResult::success("never");
  });
  auto a = connect();
  ready(a);
  fake_.enqueue(fakes::Reply::text_reply({"hello"}));
  send(a, {{"action", "chat.send"}, {"rid", "r1"}, {"message", "hi"}, {"projectId", project_}});
  const auto first = frames_until_turn_end(a);
  const std::string conv(first.back().at("payload").at("conversationId").as_string());
  started_.push_back(conv);
  ASSERT_TRUE(testing::wait_until([&] { return running().empty(); }));

  // The second turn of the same conversation hangs in its tool call.
  auto channel = state_.hub->subscribe(conv);
  fake_.enqueue(text_then_call({"Working"}, "call_slow", "file_ops", R"({"op":"read"})"));
  send(a, {{"action", "chat.send"}, {"rid", "r2"}, {"message", "go"}, {"conversationId", conv}});
  auto next_type = [&]() -> std::string {
    auto op = [&]() -> boost::asio::awaitable<std::string> {
      auto work = channel.receive();
      auto got = co_await runtime::with_timeout(std::chrono::seconds(60), std::move(work));
      if (!got || !*got) co_return std::string();
      co_return std::string((*got)->payload()->at("type").as_string());
    };
    return run(op());
  };
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "tool_call_start") {
    seen.push_back(next_type());
    ASSERT_FALSE(seen.back().empty()) << "the slow call never started";
  }

  if (GetParam() == StopVia::Socket) {
    send(a, {{"action", "chat.cancel"}, {"rid", "c1"}, {"conversationId", conv}});
    bj::value ack;
    do ack = next(a);
    while (!ack.is_null() && (ack.at("type") != "chat.ack" || ack.at("payload").at("rid") != "c1"));
    ASSERT_FALSE(ack.is_null());
    EXPECT_EQ(ack.at("payload").at("conversationId"), "cancelled:true");
  } else {
    const auto r = call("POST", "/api/chat/cancel?sessionId=" + conv);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse_body(r), (bj::value{{"cancelled", true}}));
  }
  while (seen.back() != "status_change") {
    seen.push_back(next_type());
    ASSERT_FALSE(seen.back().empty()) << "the turn did not stop";
  }
  ASSERT_TRUE(testing::wait_until([&] { return running().empty(); }));

  const auto stored = rows(conv);
  expect_well_formed(stored);
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored.back().kind, "tool_result");
  // Nothing runs any more, so nothing is cancelled.
  EXPECT_EQ(parse_body(call("POST", "/api/chat/cancel?conversationId=" + conv)),
            (bj::value{{"cancelled", false}}));
}

INSTANTIATE_TEST_SUITE_P(Via, ChatCancelTest, ::testing::Values(StopVia::Socket, StopVia::Http),
                         [](const auto& info) {
                           return info.param == StopVia::Socket ? "Socket" : "Http";
                         });

}  // namespace
}  // namespace nolva::api::test
