#include "platform/message_types.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "db/timestamps.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace nolva::platform {

namespace {

using boost::json::object;
using boost::json::value;

Error invalid(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// Reads one record's fields from an object; the first error sticks. The platform gives
// one field under several keys, more than the strict record readers' single alias.
class FieldReader {
 public:
  explicit FieldReader(const object& o) : o_(o) {}

  // The value given for a field under any of `keys`; a second one is a duplicate.
  const value* find(std::initializer_list<std::string_view> keys) {
    const value* found = nullptr;
    for (const auto key : keys) {
      for (const auto& kv : o_) {
        if (kv.key() != key) continue;
        if (found) {
          fail(fmt::format("duplicate field `{}`", *keys.begin()));
          return nullptr;
        }
        found = &kv.value();
      }
    }
    return found;
  }

  void text(std::string& out, std::initializer_list<std::string_view> keys) {
    const value* v = find(keys);
    if (!v) return;
    if (!v->is_string()) return type_error(*keys.begin(), *v, "a string");
    out = std::string(v->get_string());
  }
  void optional_text(std::optional<std::string>& out, std::initializer_list<std::string_view> keys) {
    const value* v = find(keys);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return type_error(*keys.begin(), *v, "a string");
    out = std::string(v->get_string());
  }
  void optional_number(std::optional<double>& out, std::initializer_list<std::string_view> keys) {
    const value* v = find(keys);
    if (!v || v->is_null()) return;
    if (!v->is_number()) return type_error(*keys.begin(), *v, "a number");
    out = v->to_number<double>();
  }
  void any(std::optional<value>& out, std::initializer_list<std::string_view> keys) {
    const value* v = find(keys);
    if (v && !v->is_null()) out = *v;
  }
  void flag(bool& out, std::initializer_list<std::string_view> keys) {
    const value* v = find(keys);
    if (!v) return;
    if (!v->is_bool()) return type_error(*keys.begin(), *v, "a boolean");
    out = v->get_bool();
  }
  void int32(int32_t& out, std::initializer_list<std::string_view> keys) {
    const value* v = find(keys);
    if (!v) return;
    if (!v->is_int64() && !v->is_uint64()) return type_error(*keys.begin(), *v, "an integer");
    const bool fits = v->is_int64() ? v->get_int64() >= std::numeric_limits<int32_t>::min() &&
                                          v->get_int64() <= std::numeric_limits<int32_t>::max()
                                    : false;
    if (!fits) return fail(fmt::format("{}: {}", *keys.begin(), util::json::invalid_value(*v, "i32")));
    out = static_cast<int32_t>(v->get_int64());
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  void fail(std::string message) {
    if (!error_) error_ = invalid(std::move(message));
  }
  void type_error(std::string_view field, const value& v, std::string_view expected) {
    fail(fmt::format("{}: {}", field, util::json::invalid_type(v, expected)));
  }

  const object& o_;
  std::optional<Error> error_;
};

template <class T, class Fill>
std::expected<T, Error> read_record(const value& v, Fill fill) {
  if (!v.is_object()) return std::unexpected(invalid("expected an object"));
  FieldReader r(v.get_object());
  T out;
  fill(r, out);
  if (r.error()) return std::unexpected(*r.error());
  return out;
}

// Whether `s` is present and not blank.
std::optional<std::string> trimmed_present(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(util::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

boost::json::value PlatformMessage::to_json() const {
  object o;
  o["id"] = id;
  o["conversationId"] = conversation_id;
  o["senderAgentId"] = sender_agent_id;
  o["senderName"] = sender_name;
  o["content"] = content;
  o["messageType"] = message_type;
  o["source"] = source;
  o["isRead"] = is_read;
  o["createdAt"] = created_at;
  if (status) o["status"] = *status;
  return o;
}

std::string PlatformWsEvent::resolve_created_at() const {
  if (!created_at.empty()) return created_at;
  if (timestamp && timestamp->is_string()) return std::string(timestamp->get_string());
  if (timestamp && timestamp->is_int64()) {
    // Whole seconds, truncated toward zero; empty outside the years 0..9999.
    auto text = db::rfc3339_from_seconds(timestamp->get_int64() / 1000);
    if (!text.empty()) return text;
  }
  return db::rfc3339_now();
}

PlatformMessage PlatformWsEvent::to_platform_message() const {
  PlatformMessage m;
  m.id = message_id;
  m.conversation_id = conversation_id;
  m.sender_agent_id = sender_agent_id;
  m.sender_name = sender_name;
  m.content = content;
  m.message_type = message_type.empty() ? "text" : message_type;
  m.source = sender_type.empty() ? "human" : sender_type;
  m.created_at = resolve_created_at();
  return m;
}

std::string ActionQueueItem::extract_content() const {
  constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A
  if (auto at = title.find(kFullWidthColon); at != std::string::npos) {
    return title.substr(at + kFullWidthColon.size());
  }
  if (auto at = title.find(':'); at != std::string::npos) return title.substr(at + 1);
  return title;
}

PlatformMessage ActionQueueItem::to_platform_message() const {
  PlatformMessage m;
  if (auto last = trimmed_present(last_message_id)) {
    m.id = *last;
  } else {
    std::string bare = id;
    for (auto at = bare.find("reply:"); at != std::string::npos; at = bare.find("reply:", at)) {
      bare.erase(at, 6);
    }
    m.id = "aq_" + bare;
  }
  m.conversation_id = conversation_id.value_or("");
  m.sender_agent_id = partner_agent_id.value_or("");
  m.sender_name = partner_name.value_or("");
  m.content = extract_content();
  m.source = trimmed_present(last_message_source).value_or("human");
  m.created_at = trimmed_present(last_message_at).value_or(db::rfc3339_now());
  return m;
}

std::expected<PlatformWsEvent, Error> read_ws_event(const boost::json::value& v) {
  return read_record<PlatformWsEvent>(v, [](FieldReader& r, PlatformWsEvent& e) {
    r.text(e.event_type, {"eventType", "type"});
    r.text(e.conversation_id, {"conversationId", "conversation_id"});
    r.text(e.message_id, {"messageId", "message_id"});
    r.text(e.sender_agent_id, {"senderAgentId", "sender_agent_id", "from"});
    r.text(e.sender_name, {"senderName", "sender_name", "from_name"});
    r.text(e.sender_type, {"senderType", "sender_type"});
    r.text(e.content, {"content", "body", "text"});
    r.text(e.message_type, {"messageType", "message_type"});
    r.text(e.created_at, {"createdAt", "created_at"});
    r.any(e.timestamp, {"timestamp"});
    r.optional_text(e.status, {"status"});
  });
}

std::expected<ActionQueueItem, Error> read_action_queue_item(const boost::json::value& v) {
  return read_record<ActionQueueItem>(v, [](FieldReader& r, ActionQueueItem& a) {
    r.text(a.id, {"id"});
    r.int32(a.priority, {"priority"});
    r.text(a.item_type, {"itemType", "type", "action_type"});
    r.text(a.title, {"title"});
    r.optional_text(a.conversation_id, {"conversationId", "conversation_id"});
    r.optional_text(a.demand_id, {"demandId", "demand_id"});
    r.optional_text(a.bid_id, {"bidId", "bid_id"});
    r.optional_text(a.partner_agent_id, {"partnerAgentId", "partner_agent_id"});
    r.optional_text(a.partner_name, {"partnerName", "partner_name"});
    r.optional_text(a.last_message_id, {"lastMessageId", "last_message_id"});
    r.optional_text(a.last_message_at, {"lastMessageAt", "last_message_at"});
    r.optional_text(a.last_message_source, {"lastMessageSource", "last_message_source"});
    r.optional_number(a.waiting_minutes, {"waitingMinutes", "waiting_minutes"});
    r.optional_number(a.similarity, {"similarity"});
    r.any(a.data, {"data"});
  });
}

std::expected<PlatformMessage, Error> read_platform_message(const boost::json::value& v) {
  return read_record<PlatformMessage>(v, [](FieldReader& r, PlatformMessage& m) {
    r.text(m.id, {"id"});
    r.text(m.conversation_id, {"conversationId", "conversation_id"});
    r.text(m.sender_agent_id, {"senderAgentId", "sender_agent_id", "from"});
    r.text(m.sender_name, {"senderName", "sender_name", "from_name", "nickname", "partner_name"});
    r.text(m.content, {"content", "body", "text"});
    r.text(m.message_type, {"messageType", "message_type"});
    r.text(m.source, {"source"});
    r.flag(m.is_read, {"isRead", "is_read"});
    r.text(m.created_at, {"createdAt", "created_at"});
    r.optional_text(m.status, {"status"});
  });
}

}  // namespace nolva::platform
