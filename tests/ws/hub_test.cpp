#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ws/manager.hpp"

namespace nolva::ws {
namespace {

WsMessage numbered(int i) { return WsMessage::of("TaskEvent", boost::json::object{{"n", i}}); }

std::int64_t number_of(const WsMessage& m) { return m.payload()->at("n").as_int64(); }

TEST(WsManager, BroadcastWithoutReceiverIsDroppedAndNotSeenByLaterSubscribers) {
  WsManager hub;
  hub.broadcast("global", numbered(1));
  hub.broadcast("never-used", numbered(2));
  auto rx = hub.subscribe("global");
  EXPECT_EQ(rx.try_receive().error().kind, runtime::RecvError::Kind::empty);
  hub.broadcast("global", numbered(3));
  auto got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(number_of(*got), 3);
}

TEST(WsManager, TwoReceiversEachGetEveryMessageInOrder) {
  WsManager hub;
  auto a = hub.subscribe("global");
  auto b = hub.subscribe("global");
  for (int i = 0; i < 3; ++i) hub.broadcast("global", numbered(i));
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 3; ++i) {
      auto got = rx->try_receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(number_of(*got), i);
    }
  }
}

TEST(WsManager, ReceiverMoreThanCapacityBehindGetsLagNoticeThenOldestRetained) {
  WsManager hub;
  auto slow = hub.subscribe("global");
  auto keeping_up = hub.subscribe("global");
  for (int i = 0; i < 256; ++i) hub.broadcast("global", numbered(i));
  EXPECT_EQ(number_of(*keeping_up.try_receive()), 0);  // 256 lose nothing
  hub.broadcast("global", numbered(256));
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, runtime::RecvError::Kind::lagged);
  EXPECT_EQ(lag.error().lagged, 1u);
  EXPECT_EQ(number_of(*slow.try_receive()), 1);
}

TEST(WsManager, AwaitingReceiverWakesOnBroadcast) {
  WsManager hub;
  boost::asio::io_context io;
  auto rx = hub.subscribe("global");
  auto text = [](Receiver& r) -> boost::asio::awaitable<std::string> {
    auto got = co_await r.receive();
    co_return got ? got->to_json_text() : std::string("no message");
  };
  auto fut = boost::asio::co_spawn(io, text(rx), boost::asio::use_future);
  io.poll();  // parks the receive
  hub.broadcast("global", WsMessage::bare("AccountUnmounted"));
  io.run();
  EXPECT_EQ(fut.get(), R"({"type":"AccountUnmounted"})");
}

TEST(WsMessage, JsonFormsAndLogNames) {
  struct Case {
    WsMessage message;
    std::string json;
    std::string log_name;
  };
  const std::vector<Case> cases = {
      {WsMessage::pong(), R"({"type":"pong"})", "Other"},
      {WsMessage::of("ApprovalCountChanged", boost::json::object{{"pendingCount", 3}}),
       R"({"type":"ApprovalCountChanged","payload":{"pendingCount":3}})", "ApprovalCountChanged"},
      {WsMessage::chat_ack("r1", "c1"),
       R"({"type":"chat.ack","payload":{"rid":"r1","conversationId":"c1"}})", "Other"},
      {WsMessage::context_window_updated(std::nullopt, "c1", nullptr),
       R"({"type":"ContextWindowUpdated","payload":{"conversationId":"c1","snapshot":null}})",
       "ContextWindowUpdated"},
      {WsMessage::of("QueueBacklogSnapshot", boost::json::object{}),
       R"({"type":"QueueBacklogSnapshot","payload":{}})", "Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.to_json_text(), c.json);
    EXPECT_EQ(c.message.log_name(), c.log_name);
  }
}

}  // namespace
}  // namespace nolva::ws
