#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolva::ws {

// A server-to-UI message: the "type" string, an optional payload and the variant name
// the hub logs it under. Publishers build the payload in the variant's own key order;
// the hub passes it through unchanged. Copyable: every receiver takes its own copy.
class WsMessage {
 public:
  // A variant whose type string is its name (all but the three endpoint answers).
  static WsMessage of(std::string_view variant, boost::json::value payload);
  // A variant without payload ("AccountUnmounted").
  static WsMessage bare(std::string_view variant);

  // Answers of the /ws endpoint, sent to the asking connection only.
  static WsMessage pong();
  static WsMessage chat_ack(std::string rid, std::string conversation_id);
  static WsMessage chat_error(std::string rid, std::string error);
  // `rid` is left out when absent; `snapshot` is null when there is none.
  static WsMessage context_window_updated(std::optional<std::string> rid,
                                          std::string conversation_id, boost::json::value snapshot);
  static WsMessage update_available(std::string version, std::string release_notes);

  const std::string& type() const { return type_; }
  const std::optional<boost::json::value>& payload() const { return payload_; }
  // The variant name for the variants the hub logs by name, "Other" for the rest.
  std::string_view log_name() const { return log_name_; }

  // Compact JSON: {"type":…,"payload":…}, "payload" left out when there is none.
  std::string to_json_text() const;

 private:
  WsMessage(std::string type, std::string_view variant, std::optional<boost::json::value> payload);
  std::string type_;
  std::string_view log_name_;
  std::optional<boost::json::value> payload_;
};

// UI-to-server actions.
struct ChatSend {
  std::string rid;
  std::string message;
  std::optional<std::string> conversation_id;
  std::optional<std::string> project_id;
  std::vector<boost::json::value> attachments;
  // Asks again after a failed or stopped turn: that turn is replaced, not repeated.
  bool retry = false;
};
struct ChatCancel {
  std::string rid;
  std::optional<std::string> conversation_id;
};
struct Ping {};
struct ContextWindowGet {
  std::string rid;
  std::string conversation_id;
};
using WsClientMessage = std::variant<ChatSend, ChatCancel, Ping, ContextWindowGet>;

// Reads one text frame: exactly one JSON object ({"action": …, fields}) or array
// (["action", fields in declaration order]). The error is the reader's message with
// its position or path.
std::expected<WsClientMessage, std::string> parse_client_message(std::string_view text);

}  // namespace nolva::ws
