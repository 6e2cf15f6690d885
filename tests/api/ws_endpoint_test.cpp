#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "net/websocket.hpp"
#include "runtime/race.hpp"

namespace nolva::api::test {
namespace {

namespace asio = boost::asio;
using Socket = std::shared_ptr<net::WebSocket>;

class WsEndpointTest : public ApiTest {
 protected:
  Socket connect() {
    const std::string target =
        "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws?token=" + token_;
    return run(net::ws_connect(target));
  }

  // The next text frame, or "" when none comes within a generous bound.
  std::string next(const Socket& socket) {
    auto read = [](Socket s) -> asio::awaitable<std::string> {
      auto work = s->read();
      auto frame = co_await runtime::with_timeout(std::chrono::seconds(30), std::move(work));
      if (!frame || !*frame) co_return std::string();
      co_return (*frame)->data;
    };
    return run(read(socket));
  }

  void send(const Socket& socket, std::string text) {
    auto write = [](Socket s, std::string t) -> asio::awaitable<void> {
      co_await s->write_text(std::move(t));
    };
    run(write(socket, std::move(text)));
  }

  // Pings and waits for the answer: afterwards the connection is subscribed to "global".
  void ready(const Socket& socket) {
    send(socket, R"({"action":"ping"})");
    ASSERT_EQ(next(socket), R"({"type":"pong"})");
  }
};

TEST_F(WsEndpointTest, RepliesGoToTheAskerAndBroadcastsToEveryone) {
  start();
  auto a = connect();
  auto b = connect();
  ready(a);
  ready(b);

  send(a, R"({"action":"ping"})");
  EXPECT_EQ(next(a), R"({"type":"pong"})");
  state_.hub->broadcast("global", ::nolva::ws::WsMessage::of(
                                      "AgentRemoved", boost::json::object{{"agent_id", "a1"}}));
  const std::string expected = R"({"type":"AgentRemoved","payload":{"agent_id":"a1"}})";
  EXPECT_EQ(next(a), expected);
  // b's next frame is the broadcast: a's pong never reached it.
  EXPECT_EQ(next(b), expected);
}

TEST_F(WsEndpointTest, BadFramesAreIgnoredAndChatSaysItIsNotAvailable) {
  start();
  auto a = connect();
  send(a, "not json");
  send(a, R"({"action":"nope"})");
  send(a, R"({"action":"chat.send","rid":"r1","message":"hi"})");
  EXPECT_EQ(next(a),
            R"({"type":"chat.error","payload":{"rid":"r1","error":"chat is not available yet"}})");
  send(a, R"({"action":"chat.cancel","rid":"r2"})");
  EXPECT_EQ(next(a),
            R"({"type":"chat.error","payload":{"rid":"r2","error":"chat is not available yet"}})");
  send(a, R"({"action":"ctx.subscribe","rid":"r3","conversationId":"c1"})");
  EXPECT_EQ(
      next(a),
      R"({"type":"ContextWindowUpdated","payload":{"rid":"r3","conversationId":"c1","snapshot":null}})");
}

class FakeChat : public ChatActions {
 public:
  asio::awaitable<std::expected<std::string, AppError>> execute_chat(
      ::nolva::ws::ChatSend request) override {
    if (request.message == "fail") co_return std::unexpected(AppError::bad_request("no model"));
    co_return request.conversation_id.value_or("ses_new");
  }
  asio::awaitable<std::expected<bool, AppError>> execute_cancel(
      std::optional<std::string> conversation_id) override {
    co_return conversation_id.has_value();
  }
};

TEST_F(WsEndpointTest, ChatActionsReachTheChatSubsystemOnceSet) {
  state_.chat->set(std::make_shared<FakeChat>());
  start();
  auto a = connect();
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"action":"chat.send","rid":"r1","message":"hi"})",
       R"({"type":"chat.ack","payload":{"rid":"r1","conversationId":"ses_new"}})"},
      {R"({"action":"chat.send","rid":"r2","message":"hi","sessionId":"c7"})",
       R"({"type":"chat.ack","payload":{"rid":"r2","conversationId":"c7"}})"},
      {R"({"action":"chat.send","rid":"r3","message":"fail"})",
       R"({"type":"chat.error","payload":{"rid":"r3","error":"Bad request: no model"}})"},
      {R"({"action":"chat.cancel","rid":"r4","conversationId":"c7"})",
       R"({"type":"chat.ack","payload":{"rid":"r4","conversationId":"cancelled:true"}})"},
      {R"(["chat.cancel","r5"])",
       R"({"type":"chat.ack","payload":{"rid":"r5","conversationId":"cancelled:false"}})"},
  };
  for (const auto& c : cases) {
    send(a, c.in);
    EXPECT_EQ(next(a), c.out) << c.in;
  }
}

TEST_F(WsEndpointTest, SlowClientLosesOnlyWhatTheHubOverwrote) {
  start();
  auto slow = connect();
  ready(slow);
  // Far more than the socket buffers and the hub's ring hold while the client reads
  // nothing; the connection must survive its lag and go on delivering.
  const std::string filler(4096, 'x');
  for (int i = 0; i < 4000; ++i) {
    state_.hub->broadcast("global", ::nolva::ws::WsMessage::of(
                                        "TaskEvent", boost::json::object{{"n", i}, {"f", filler}}));
  }
  state_.hub->broadcast("global", ::nolva::ws::WsMessage::bare("AccountUnmounted"));
  int received = 0;
  std::string frame;
  while (!(frame = next(slow)).empty() && frame != R"({"type":"AccountUnmounted"})") ++received;
  EXPECT_EQ(frame, R"({"type":"AccountUnmounted"})");
  EXPECT_LE(received, 4000);
}

}  // namespace
}  // namespace nolva::api::test
