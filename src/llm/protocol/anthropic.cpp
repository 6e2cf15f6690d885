#include "llm/protocol/anthropic.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "llm/protocol/anthropic_convert.hpp"
#include "llm/protocol/anthropic_stream.hpp"
#include "llm/protocol/json_text.hpp"
#include "llm/protocol/parsed_stream.hpp"

namespace nolva::llm::protocol::anthropic {

namespace json = boost::json;
using namespace types;

std::pair<std::optional<std::string>, std::vector<const Message*>> extract_system(
    const std::vector<Message>& messages) {
  std::optional<std::string> system;
  std::vector<const Message*> rest;
  rest.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role != MessageRole::System) {
      rest.push_back(&m);
      continue;
    }
    std::string text;
    for (const auto& part : m.content) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        text = t->text;
        break;
      }
    }
    system = system ? fmt::format("{}\n{}", *system, text) : text;
  }
  return {std::move(system), std::move(rest)};
}

json::object AnthropicProtocol::build_request_body(const std::vector<Message>& messages,
                                                   const InferenceConfig& config,
                                                   bool stream) const {
  auto [system, rest] = extract_system(messages);
  json::object body;
  body.emplace("model", s_.model_id);
  body.emplace("messages", convert_messages(rest));
  body.emplace("max_tokens", config.max_tokens);
  body.emplace("stream", stream);
  if (config.temperature != 1.0f) body.emplace("temperature", wire_temperature(config.temperature));
  if (system) body.emplace("system", *system);
  if (!config.stop_sequences.empty()) {
    json::array stop;
    for (const auto& s : config.stop_sequences) stop.emplace_back(s);
    body.emplace("stop_sequences", std::move(stop));
  }
  if (!config.tools.empty()) {
    auto tools = convert_tools(config.tools);
    if (!tools.empty()) body.emplace("tools", std::move(tools));
  }
  if (config.disable_thinking && s_.thinking_style == registry::ThinkingStyle::AnthropicThinking) {
    body.emplace("thinking",
                 json::object{{"type", *config.disable_thinking ? "disabled" : "enabled"}});
  }
  return body;
}

net::Headers AnthropicProtocol::auth_headers() const {
  return {{"x-api-key", s_.api_key}, {"anthropic-version", std::string(kApiVersion)}};
}

LlmResponse AnthropicProtocol::parse_response(const json::value& v) {
  LlmResponse r;
  const auto* obj = v.if_object();
  if (obj == nullptr) {
    r.finish_reason = "end_turn";
    return r;
  }
  if (const auto* content = obj->if_contains("content"); content && content->is_array()) {
    for (const auto& block : content->get_array()) {
      const auto* b = block.if_object();
      if (b == nullptr) continue;
      const auto* type = b->if_contains("type");
      if (type == nullptr || !type->is_string()) continue;
      if (type->get_string() == "text") {
        if (const auto* t = b->if_contains("text"); t && t->is_string())
          r.content += t->get_string();
      } else if (type->get_string() == "tool_use") {
        NativeToolCall call;
        if (const auto* id = b->if_contains("id"); id && id->is_string())
          call.id = id->get_string();
        if (const auto* n = b->if_contains("name"); n && n->is_string())
          call.name = n->get_string();
        const auto* input = b->if_contains("input");
        call.arguments = input ? *input : json::value(json::object());
        r.tool_calls.push_back(std::move(call));
      }
    }
  }
  const auto* stop = obj->if_contains("stop_reason");
  r.finish_reason = stop && stop->is_string() ? std::string(stop->get_string()) : "end_turn";
  if (const auto* usage = obj->if_contains("usage"); usage && usage->is_object()) {
    r.usage.input_tokens = read_u32(usage->get_object().if_contains("input_tokens")).value_or(0);
    r.usage.output_tokens = read_u32(usage->get_object().if_contains("output_tokens")).value_or(0);
  }
  return r;
}

error::LlmError AnthropicProtocol::map_http_error(int status, std::string_view body) {
  using error::LlmError;
  if (status == 400 && body.find("insufficient_quota") != std::string_view::npos) {
    return LlmError::quota_exhausted(std::string(body));
  }
  if (status == 401) return LlmError::invalid_api_key(std::string(body));
  if (status == 402) return LlmError::insufficient_balance();
  if (status == 429) return LlmError::rate_limited(60);
  if (status == 529) return LlmError::rate_limited(30);
  if (status < 500)
    return LlmError::network_error(fmt::format("HTTP {}: {}", status_line(status), body));
  return LlmError::network_error(fmt::format("Server error {}: {}", status, body));
}

ChunkStreamPtr AnthropicProtocol::make_stream(std::unique_ptr<BodyStream> body) const {
  return std::make_unique<ParsedChunkStream<StreamParser>>(std::move(body));
}

}  // namespace nolva::llm::protocol::anthropic
