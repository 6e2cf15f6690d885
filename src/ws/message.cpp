#include "ws/message.hpp"

#include <algorithm>
#include <array>

#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::ws {

namespace bj = boost::json;
namespace uj = util::json;

namespace {

// The variants whose hub log lines carry their own name; the rest log as "Other".
constexpr std::array<std::string_view, 18> kNamedForLog = {"Erpnext",
                                                           "ContextWindowUpdated",
                                                           "NewMessage",
                                                           "ConversationUpdated",
                                                           "AgentRegistered",
                                                           "AgentRemoved",
                                                           "AgentStateChanged",
                                                           "AgentNotification",
                                                           "ApprovalRequestCreated",
                                                           "ApprovalResponseReceived",
                                                           "ApprovalCountChanged",
                                                           "DispatchLifecycle",
                                                           "DatasetRowUpserted",
                                                           "DatasetCellsPatched",
                                                           "DatasetRowsDeleted",
                                                           "DatasetFieldsChanged",
                                                           "DatasetMediaReady",
                                                           "TaskEvent"};

std::string_view log_name_of(std::string_view variant) {
  const auto it = std::find(kNamedForLog.begin(), kNamedForLog.end(), variant);
  return it == kNamedForLog.end() ? std::string_view("Other") : *it;
}

// Any JSON value, taken whole (attachments are passed through to the chat executor).
struct AnyJson {
  static void read(const bj::value& v, bj::value& out, uj::Reader&) { out = v; }
  static bj::value write(const bj::value& v, uj::Writer&) { return v; }
};
struct AnyJsonList {
  static void read(const bj::value& v, std::vector<bj::value>& out, uj::Reader& r) {
    if (!v.is_array()) r.fail_type(v, "a sequence");
    out.assign(v.get_array().begin(), v.get_array().end());
  }
  static bj::value write(const std::vector<bj::value>& list, uj::Writer&) {
    return bj::array(list.begin(), list.end());
  }
};

struct ChatSendRecord : ChatSend {
  static constexpr std::string_view kRecordName = "ChatSend";
  static constexpr auto record_fields() {
    using uj::field;
    return std::tuple{field<&ChatSend::rid>("rid").required(),
                      field<&ChatSend::message>("message").required(),
                      field<&ChatSend::conversation_id>("conversationId").also_read_as("sessionId"),
                      field<&ChatSend::project_id>("projectId"),
                      field<&ChatSend::attachments, AnyJsonList>("attachments"),
                      field<&ChatSend::retry>("retry")};
  }
};
struct ChatCancelRecord : ChatCancel {
  static constexpr std::string_view kRecordName = "ChatCancel";
  static constexpr auto record_fields() {
    using uj::field;
    return std::tuple{
        field<&ChatCancel::rid>("rid").required(),
        field<&ChatCancel::conversation_id>("conversationId").also_read_as("sessionId")};
  }
};
struct ContextWindowGetRecord : ContextWindowGet {
  static constexpr std::string_view kRecordName = "ContextWindowGet";
  static constexpr auto record_fields() {
    using uj::field;
    return std::tuple{field<&ContextWindowGet::rid>("rid").required(),
                      field<&ContextWindowGet::conversation_id>("conversationId")
                          .also_read_as("sessionId")
                          .required()};
  }
};

constexpr std::array<std::string_view, 4> kActions = {"chat.send", "chat.cancel", "ping",
                                                      "ctx.subscribe"};

// Reads the fields of `action` from `fields` (the object itself, or the array of the
// elements after the action name).
template <class Record, class Out>
std::expected<WsClientMessage, std::string> read_fields(const bj::value& fields,
                                                        const uj::DuplicateKeys* dups) {
  auto rec = uj::read<Record>(fields, uj::Form::Json, dups);
  if (!rec) return std::unexpected(rec.error().text());
  return WsClientMessage(std::in_place_type<Out>, static_cast<Out&&>(std::move(*rec)));
}

std::expected<WsClientMessage, std::string> read_action(std::string_view action,
                                                        const bj::value& fields,
                                                        const uj::DuplicateKeys* dups) {
  if (action == "chat.send") return read_fields<ChatSendRecord, ChatSend>(fields, dups);
  if (action == "chat.cancel") return read_fields<ChatCancelRecord, ChatCancel>(fields, dups);
  if (action == "ping") return WsClientMessage(Ping{});
  if (action == "ctx.subscribe") {
    return read_fields<ContextWindowGetRecord, ContextWindowGet>(fields, dups);
  }
  return std::unexpected("unknown variant `" + std::string(action) + "`, expected " +
                         uj::one_of(kActions, "nothing"));
}

}  // namespace

WsMessage::WsMessage(std::string type, std::string_view variant, std::optional<bj::value> payload)
    : type_(std::move(type)), log_name_(log_name_of(variant)), payload_(std::move(payload)) {}

WsMessage WsMessage::of(std::string_view variant, bj::value payload) {
  return WsMessage(std::string(variant), variant, std::move(payload));
}

WsMessage WsMessage::bare(std::string_view variant) {
  return WsMessage(std::string(variant), variant, std::nullopt);
}

WsMessage WsMessage::pong() { return WsMessage("pong", "Pong", std::nullopt); }

WsMessage WsMessage::chat_ack(std::string rid, std::string conversation_id) {
  return WsMessage("chat.ack", "ChatAck",
                   bj::object{{"rid", rid}, {"conversationId", conversation_id}});
}

WsMessage WsMessage::chat_error(std::string rid, std::string error) {
  return WsMessage("chat.error", "ChatError", bj::object{{"rid", rid}, {"error", error}});
}

WsMessage WsMessage::context_window_updated(std::optional<std::string> rid,
                                            std::string conversation_id, bj::value snapshot) {
  bj::object payload;
  if (rid) payload.emplace("rid", *rid);
  payload.emplace("conversationId", conversation_id);
  payload.emplace("snapshot", std::move(snapshot));
  return of("ContextWindowUpdated", std::move(payload));
}

WsMessage WsMessage::update_available(std::string version, std::string release_notes) {
  return of("UpdateAvailable", bj::object{{"version", version}, {"release_notes", release_notes}});
}

std::string WsMessage::to_json_text() const {
  std::string out = "{\"type\":";
  util::json::append_quoted(out, type_);
  if (payload_) {
    out += ",\"payload\":";
    util::json::dump_to(out, *payload_);
  }
  out += '}';
  return out;
}

std::expected<WsClientMessage, std::string> parse_client_message(std::string_view text) {
  auto doc = uj::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  const bj::value& v = doc->value;
  const uj::DuplicateKeys* dups = doc->duplicates.get();
  if (v.is_object()) {
    const auto& obj = v.get_object();
    const auto* action = obj.if_contains("action");
    if (action == nullptr) return std::unexpected(std::string("missing field `action`"));
    if (dups->repeated(obj, "action")) {
      return std::unexpected(std::string("duplicate field `action`"));
    }
    if (!action->is_string()) return std::unexpected(uj::invalid_type(*action, "a string"));
    return read_action(action->get_string(), v, dups);
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) return std::unexpected(std::string("missing field `action`"));
    if (!arr[0].is_string()) return std::unexpected(uj::invalid_type(arr[0], "a string"));
    const std::string_view action = arr[0].get_string();
    if (action == "ping" && arr.size() > 1) {
      return std::unexpected("invalid length " + std::to_string(arr.size()) +
                             ", expected 1 element in array");
    }
    return read_action(action, bj::array(arr.begin() + 1, arr.end()), dups);
  }
  return std::unexpected(uj::invalid_type(v, "internally tagged enum WsClientMessage"));
}

}  // namespace nolva::ws
