#include <gtest/gtest.h>

#include "dispatch/sources.hpp"

namespace nolva::dispatch {
namespace {

namespace bj = boost::json;

TEST(DispatchSources, PlatformEventsMapToTasks) {
  auto t = ws_event_to_task("message_received", bj::object{{"conversationId", "c1"}, {"x", 1}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->task_type, "message.received");
  EXPECT_EQ(t->priority, DispatchPriority::Now);
  EXPECT_EQ(t->source, DispatchSource::Websocket);
  EXPECT_EQ(t->conversation_id, "c1");
  EXPECT_EQ(t->data.at("x").as_int64(), 1);

  auto wallet = ws_event_to_task("balance_changed", bj::value());
  ASSERT_TRUE(wallet);
  EXPECT_EQ(wallet->task_type, "wallet.balance_changed");
  EXPECT_EQ(wallet->priority, DispatchPriority::Later);

  EXPECT_FALSE(ws_event_to_task("heartbeat", bj::value()));
  EXPECT_FALSE(ws_event_to_task("message.received", bj::value()));
  EXPECT_FALSE(ws_event_to_task("message_received", bj::object{{"receptionMode", "cloud"}}));
  EXPECT_FALSE(ws_event_to_task("message_received", bj::object{{"contact_channel", "portal_inbox"}}));
  // A link given under both keys counts as absent; the task is built all the same.
  auto twice = ws_event_to_task("conversation_created",
                                bj::object{{"conversationId", "a"}, {"conversation_id", "b"}});
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->conversation_id);
}

}  // namespace
}  // namespace nolva::dispatch
