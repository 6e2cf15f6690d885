#include "dispatch/mirror.hpp"

#include "db/conversations.hpp"
#include "db/timestamps.hpp"
#include "log/logging.hpp"
#include "platform/message_types.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::dispatch {

namespace {
auto log() { return logging::get("dispatch::sources::manager"); }

// The task's data as a platform message: an action-queue item first, then a realtime
// conversation event. Nothing when neither reads or the item names no conversation.
std::optional<platform::PlatformMessage> message_of(const DispatchTask& task) {
  if (auto item = platform::read_action_queue_item(task.data)) {
    if (!item->conversation_id || item->conversation_id->empty()) {
      log()->debug("Message intercept: no conversation_id, skipping dispatch_id={}", task.id);
      return std::nullopt;
    }
    return item->to_platform_message();
  }
  if (auto event = platform::read_ws_event(task.data)) return event->to_platform_message();
  log()->debug("Message intercept: failed to parse task data dispatch_id={}", task.id);
  return std::nullopt;
}

// At most 50 characters: the content itself, else its first 47 and "…".
std::string preview_of(std::string_view content) {
  if (util::char_count(content) <= 50) return std::string(content);
  return util::truncate_chars(content, 47);
}
}  // namespace

void mirror_message_to_ui(const DispatchTask& task, const db::DbPool& business,
                          ws::WsManager* hub) {
  if (task.source == DispatchSource::Websocket) return;
  if (task.source == DispatchSource::Internal) {
    log()->debug("Message intercept: internal task, skipping UI display dispatch_id={} "
                 "task_type={}",
                 task.id, task.task_type);
    return;
  }
  auto found = message_of(task);
  if (!found || found->conversation_id.empty()) return;
  platform::PlatformMessage msg = std::move(*found);
  if (msg.id.empty()) msg.id = "poll_" + task.id;
  const std::string& conv = msg.conversation_id;

  // A polled batch may carry messages the conversation already holds.
  bool seen = false;
  if (task.source == DispatchSource::Poll && task.task_type == "message.batch_pending") {
    try {
      seen = db::conversations::message_exists_by_dedupe_global(business, msg.id);
    } catch (const std::exception&) {
      seen = false;
    }
  }

  try {
    db::conversations::upsert_p2p_inbound_metadata_kind(business, conv, "customer_service", "",
                                                        msg.sender_agent_id, msg.sender_name,
                                                        msg.content, !seen);
  } catch (const std::exception& e) {
    log()->warn("Failed to upsert conversations conv_id={} error={}", conv, e.what());
  }

  if (!seen) {
    const auto secs = db::parse_rfc3339_seconds(msg.created_at);
    db::conversations::NewMessageRecord row;
    row.kind = "message";
    row.role = "peer";
    row.author_agent_id = msg.sender_agent_id;
    row.content = msg.content;
    row.dedupe_key = msg.id;
    row.message_type = msg.message_type;
    row.source = "human";
    row.is_read = false;
    row.token_count = 0;
    row.created_at = secs ? *secs * 1000 : util::now_ms();
    try {
      db::conversations::append_message(business, conv, row);
    } catch (const std::exception& e) {
      // The conversation row could not be made; the front-end is still told.
      log()->debug("Message intercept: append failed conv_id={} error={}", conv, e.what());
    }
    if (hub) {
      hub->broadcast("global",
                     ws::WsMessage::of("NewMessage", boost::json::object{
                                                         {"conversationId", conv},
                                                         {"message", msg.to_json()}}));
    }
  }

  int64_t unread = 1;
  try {
    unread = db::conversations::get_unread(business, conv);
  } catch (const std::exception&) {
    unread = 1;
  }
  if (hub) {
    hub->broadcast("global", ws::WsMessage::of("ConversationUpdated",
                                               boost::json::object{
                                                   {"conversationId", conv},
                                                   {"lastMessage", preview_of(msg.content)},
                                                   {"unreadCount", unread},
                                                   {"updatedAt", msg.created_at}}));
  }
  log()->debug("Message intercepted → conversation UI dispatch_id={} task_type={}", task.id,
               task.task_type);
}

}  // namespace nolva::dispatch
