#pragma once

// The platform's two loosely specified shapes of conversation activity — a realtime
// conversation event and an entry of the account's action queue — and the one message
// shape the desktop shows both in. Readers accept each field under any of its keys
// (camelCase or snake_case and a few aliases); giving one field twice, under one key or
// two, is an error, as is a text field holding anything but a string.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace nolva::platform {

struct PlatformMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_agent_id;
  std::string sender_name;
  std::string content;
  std::string message_type = "text";
  std::string source = "human";
  bool is_read = false;
  std::string created_at;
  std::optional<std::string> status;

  // Keys id, conversationId, senderAgentId, senderName, content, messageType, source,
  // isRead, createdAt and, when present, status — in this order.
  boost::json::value to_json() const;
};

struct PlatformWsEvent {
  std::string event_type;
  std::string conversation_id;
  std::string message_id;
  std::string sender_agent_id;
  std::string sender_name;
  std::string sender_type;
  std::string content;
  std::string message_type;
  std::string created_at;
  std::optional<boost::json::value> timestamp;
  std::optional<std::string> status;

  // createdAt; else a string timestamp as it stands; else an integer timestamp (epoch
  // milliseconds, truncated to the second) in UTC; else now.
  std::string resolve_created_at() const;
  PlatformMessage to_platform_message() const;
};

struct ActionQueueItem {
  std::string id;
  int32_t priority = 0;
  std::string item_type;
  std::string title;
  std::optional<std::string> conversation_id;
  std::optional<std::string> demand_id;
  std::optional<std::string> bid_id;
  std::optional<std::string> partner_agent_id;
  std::optional<std::string> partner_name;
  std::optional<std::string> last_message_id;
  std::optional<std::string> last_message_at;
  std::optional<std::string> last_message_source;
  std::optional<double> waiting_minutes;
  std::optional<double> similarity;
  std::optional<boost::json::value> data;

  // The text after the title's first full-width colon, else after its first ASCII colon,
  // else the whole title.
  std::string extract_content() const;
  PlatformMessage to_platform_message() const;
};

std::expected<PlatformWsEvent, nolva::Error> read_ws_event(const boost::json::value& v);
std::expected<ActionQueueItem, nolva::Error> read_action_queue_item(const boost::json::value& v);
std::expected<PlatformMessage, nolva::Error> read_platform_message(const boost::json::value& v);

}  // namespace nolva::platform
