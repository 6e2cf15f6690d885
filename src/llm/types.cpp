#include "llm/types.hpp"

#include <array>
#include <boost/json.hpp>

#include "llm/json_read.hpp"

namespace nolva::llm::types {

namespace json = boost::json;
using detail::invalid_type;
using detail::missing_field;

namespace {

constexpr std::string_view kPartExpectation = "internally tagged enum ContentPart";
constexpr std::string_view kExpectString = "a string";

template <class T>
using Result = std::expected<T, std::string>;

// Where a part's fields come from: the keys of an object, or the elements after the tag of an
// array in field order.
class FieldSource {
 public:
  explicit FieldSource(const json::object& obj) : obj_(&obj) {}
  FieldSource(const json::array& arr, std::size_t first) : arr_(&arr), next_(first) {}

  Result<const json::value*> take(std::string_view name, std::string_view expecting) {
    if (obj_ != nullptr) {
      const auto* v = obj_->if_contains(name);
      if (v == nullptr) return std::unexpected(missing_field(name));
      return v;
    }
    if (next_ >= arr_->size()) {
      return std::unexpected(detail::invalid_length(next_ - 1, expecting));
    }
    return &(*arr_)[next_++];
  }

  Result<std::string> take_string(std::string_view name, std::string_view expecting) {
    auto v = take(name, expecting);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_string()) return std::unexpected(invalid_type(**v, kExpectString));
    return std::string((*v)->get_string());
  }

 private:
  const json::object* obj_ = nullptr;
  const json::array* arr_ = nullptr;
  std::size_t next_ = 0;
};

Result<ContentPart> read_variant(std::string_view tag, FieldSource fields) {
  if (tag == "text") {
    auto text = fields.take_string("text", "struct variant ContentPart::Text with 1 element");
    if (!text) return std::unexpected(std::move(text.error()));
    return TextPart{std::move(*text)};
  }
  if (tag == "image") {
    constexpr std::string_view kExp = "struct variant ContentPart::Image with 2 elements";
    auto base64 = fields.take_string("base64", kExp);
    if (!base64) return std::unexpected(std::move(base64.error()));
    auto media_type = fields.take_string("media_type", kExp);
    if (!media_type) return std::unexpected(std::move(media_type.error()));
    return ImagePart{std::move(*base64), std::move(*media_type)};
  }
  if (tag == "tool_use") {
    constexpr std::string_view kExp = "struct variant ContentPart::ToolUse with 3 elements";
    auto id = fields.take_string("id", kExp);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = fields.take_string("name", kExp);
    if (!name) return std::unexpected(std::move(name.error()));
    auto input = fields.take("input", kExp);
    if (!input) return std::unexpected(std::move(input.error()));
    return ToolUsePart{std::move(*id), std::move(*name), **input};
  }
  if (tag == "tool_result") {
    constexpr std::string_view kExp = "struct variant ContentPart::ToolResult with 2 elements";
    auto id = fields.take_string("tool_use_id", kExp);
    if (!id) return std::unexpected(std::move(id.error()));
    auto content = fields.take_string("content", kExp);
    if (!content) return std::unexpected(std::move(content.error()));
    return ToolResultPart{std::move(*id), std::move(*content)};
  }
  return std::unexpected(
      detail::unknown_variant(tag, {"text", "image", "tool_use", "tool_result"}));
}

}  // namespace

std::string_view to_json_text(MessageRole role) {
  constexpr std::array<std::string_view, 3> kTexts = {"system", "user", "assistant"};
  return kTexts[static_cast<std::size_t>(role)];
}

std::string_view display_name(MessageRole role) {
  constexpr std::array<std::string_view, 3> kNames = {"System", "User", "Assistant"};
  return kNames[static_cast<std::size_t>(role)];
}

Message Message::system(std::string text) {
  return Message{MessageRole::System, {TextPart{std::move(text)}}, std::nullopt};
}

Message Message::user(std::string text) {
  return Message{MessageRole::User, {TextPart{std::move(text)}}, std::nullopt};
}

Message Message::assistant_with_tool_calls(std::string_view text,
                                           std::vector<NativeToolCall> tool_calls) {
  Message m{MessageRole::Assistant, {}, std::nullopt};
  m.content.reserve(tool_calls.size() + 1);
  if (!text.empty()) m.content.emplace_back(TextPart{std::string(text)});
  for (auto& call : tool_calls) {
    m.content.emplace_back(
        ToolUsePart{std::move(call.id), std::move(call.name), std::move(call.arguments)});
  }
  return m;
}

void tag_invoke(const json::value_from_tag&, json::value& out, MessageRole role) {
  out = to_json_text(role);
}

void tag_invoke(const json::value_from_tag&, json::value& out, const ContentPart& part) {
  out = std::visit(
      [](const auto& p) -> json::object {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<T, ImagePart>) {
          return {{"type", "image"}, {"base64", p.base64}, {"media_type", p.media_type}};
        } else if constexpr (std::is_same_v<T, ToolUsePart>) {
          return {{"type", "tool_use"}, {"id", p.id}, {"name", p.name}, {"input", p.input}};
        } else {
          return {{"type", "tool_result"}, {"tool_use_id", p.tool_use_id}, {"content", p.content}};
        }
      },
      part);
}

void tag_invoke(const json::value_from_tag&, json::value& out, const Message& message) {
  json::array content;
  content.reserve(message.content.size());
  for (const auto& part : message.content) content.push_back(json::value_from(part));
  json::object obj;
  obj.emplace("role", to_json_text(message.role));
  obj.emplace("content", std::move(content));
  if (message.reasoning_content) obj.emplace("reasoning_content", *message.reasoning_content);
  out = std::move(obj);
}

json::value messages_to_json(const std::vector<Message>& messages) {
  json::array out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(json::value_from(m));
  return out;
}

Result<MessageRole> message_role_from_json(const json::value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum MessageRole"));
  const std::string_view text = v.get_string();
  for (const auto role : {MessageRole::System, MessageRole::User, MessageRole::Assistant}) {
    if (text == to_json_text(role)) return role;
  }
  return std::unexpected(detail::unknown_variant(text, {"system", "user", "assistant"}));
}

Result<ContentPart> content_part_from_json(const json::value& v) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    const auto* tag = obj.if_contains("type");
    if (tag == nullptr) return std::unexpected(missing_field("type"));
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    return read_variant(tag->get_string(), FieldSource(obj));
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) return std::unexpected(detail::invalid_length(0, kPartExpectation));
    if (!arr[0].is_string()) return std::unexpected(invalid_type(arr[0], "variant identifier"));
    return read_variant(arr[0].get_string(), FieldSource(arr, 1));
  }
  return std::unexpected(invalid_type(v, kPartExpectation));
}

Result<Message> message_from_json(const json::value& v) {
  constexpr std::string_view kExp = "struct Message with 3 elements";
  const json::value* role = nullptr;
  const json::value* content = nullptr;
  const json::value* reasoning = nullptr;
  if (v.is_object()) {
    const auto& obj = v.get_object();
    role = obj.if_contains("role");
    if (role == nullptr) return std::unexpected(missing_field("role"));
    content = obj.if_contains("content");
    if (content == nullptr) return std::unexpected(missing_field("content"));
    reasoning = obj.if_contains("reasoning_content");
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.size() < 2) return std::unexpected(detail::invalid_length(arr.size(), kExp));
    role = &arr[0];
    content = &arr[1];
    if (arr.size() > 2) reasoning = &arr[2];
  } else {
    return std::unexpected(invalid_type(v, "struct Message"));
  }

  Message m;
  auto parsed_role = message_role_from_json(*role);
  if (!parsed_role) return std::unexpected(std::move(parsed_role.error()));
  m.role = *parsed_role;
  if (!content->is_array()) return std::unexpected(invalid_type(*content, "a sequence"));
  for (const auto& item : content->get_array()) {
    auto part = content_part_from_json(item);
    if (!part) return std::unexpected(std::move(part.error()));
    m.content.push_back(std::move(*part));
  }
  if (reasoning != nullptr && !reasoning->is_null()) {
    if (!reasoning->is_string()) return std::unexpected(invalid_type(*reasoning, kExpectString));
    m.reasoning_content = std::string(reasoning->get_string());
  }
  return m;
}

Result<std::vector<Message>> messages_from_json(const json::value& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<Message> out;
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    auto m = message_from_json(item);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace nolva::llm::types
