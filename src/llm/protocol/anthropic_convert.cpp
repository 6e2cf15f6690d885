#include "llm/protocol/anthropic_convert.hpp"

#include <boost/json.hpp>
#include <stdexcept>

namespace nolva::llm::protocol::anthropic {

namespace json = boost::json;
using namespace types;

namespace {

// Text, tool-use and tool-result blocks have the message model's own JSON form; only images
// differ, nesting their data under "source".
json::object convert_part(const ContentPart& part) {
  if (const auto* image = std::get_if<ImagePart>(&part)) {
    return {{"type", "image"},
            {"source",
             json::object{
                 {"type", "base64"}, {"media_type", image->media_type}, {"data", image->base64}}}};
  }
  return json::value_from(part).as_object();
}

}  // namespace

json::array convert_messages(std::span<const Message* const> messages) {
  json::array out;
  out.reserve(messages.size());
  for (const Message* m : messages) {
    if (m->role == MessageRole::System) {
      throw std::logic_error(
          "internal error: entered unreachable code: system messages already extracted");
    }
    json::object msg;
    msg.emplace("role", m->role == MessageRole::User ? "user" : "assistant");
    if (m->content.size() == 1 && std::holds_alternative<TextPart>(m->content.front())) {
      msg.emplace("content", std::get<TextPart>(m->content.front()).text);
    } else {
      msg.emplace("content", convert_content(m->content));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

json::array convert_content(const std::vector<ContentPart>& parts) {
  json::array out;
  out.reserve(parts.size());
  for (const auto& part : parts) out.push_back(convert_part(part));
  return out;
}

json::array convert_tools(std::span<const json::value> tools) {
  json::array out;
  for (const auto& tool : tools) {
    const auto* obj = tool.if_object();
    const auto* function = obj ? obj->if_contains("function") : nullptr;
    const auto* fn = function ? function->if_object() : nullptr;
    if (fn == nullptr) continue;
    const auto* name = fn->if_contains("name");
    if (name == nullptr) continue;
    const auto* description = fn->if_contains("description");
    const auto* parameters = fn->if_contains("parameters");
    out.push_back(json::object{
        {"name", *name},
        {"description", description ? *description : json::value("")},
        {"input_schema", parameters ? *parameters : json::value(json::object{{"type", "object"}})},
    });
  }
  return out;
}

}  // namespace nolva::llm::protocol::anthropic
