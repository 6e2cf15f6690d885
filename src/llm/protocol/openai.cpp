#include "llm/protocol/openai.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "llm/protocol/json_text.hpp"
#include "llm/protocol/openai_stream.hpp"
#include "llm/protocol/parsed_stream.hpp"

namespace nolva::llm::protocol::openai {

namespace json = boost::json;
using namespace types;

namespace {

template <class T>
bool has_part(const Message& m) {
  for (const auto& p : m.content) {
    if (std::holds_alternative<T>(p)) return true;
  }
  return false;
}

std::string arguments_text(const json::value& input) {
  try {
    return json_text(input);
  } catch (...) {
    return {};
  }
}

json::object content_block(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> json::object {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, ImagePart>) {
          return {
              {"type", "image_url"},
              {"image_url",
               json::object{{"url", fmt::format("data:{};base64,{}", p.media_type, p.base64)}}}};
        } else if constexpr (std::is_same_v<P, ToolUsePart>) {
          return {{"type", "text"},
                  {"text",
                   fmt::format("[tool_use: {} ({})] {}", p.name, p.id, arguments_text(p.input))}};
        } else {
          return {{"type", "text"},
                  {"text", fmt::format("[tool_result: {}] {}", p.tool_use_id, p.content)}};
        }
      },
      part);
}

const json::value* pointer(const json::value& v, std::string_view ptr) {
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}

const json::string* string_at(const json::value& v, std::string_view ptr) {
  const auto* p = pointer(v, ptr);
  return p ? p->if_string() : nullptr;
}

}  // namespace

json::array build_messages(const std::vector<Message>& messages) {
  json::array out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role == MessageRole::Assistant && has_part<ToolUsePart>(m)) {
      std::string text;
      json::array calls;
      for (const auto& part : m.content) {
        if (const auto* t = std::get_if<TextPart>(&part)) text += t->text;
        if (const auto* u = std::get_if<ToolUsePart>(&part)) {
          calls.push_back(json::object{
              {"id", u->id},
              {"type", "function"},
              {"function",
               json::object{{"name", u->name}, {"arguments", arguments_text(u->input)}}},
          });
        }
      }
      json::object msg;
      msg.emplace("role", "assistant");
      msg.emplace("content", text.empty() ? json::value(nullptr) : json::value(text));
      msg.emplace("tool_calls", std::move(calls));
      if (m.reasoning_content) msg.emplace("reasoning_content", *m.reasoning_content);
      out.push_back(std::move(msg));
      continue;
    }
    if (has_part<ToolResultPart>(m)) {
      for (const auto& part : m.content) {
        if (const auto* r = std::get_if<ToolResultPart>(&part)) {
          out.push_back(json::object{
              {"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", r->content}});
        }
      }
      continue;
    }
    json::object msg;
    msg.emplace("role", to_json_text(m.role));
    if (m.content.size() == 1 && std::holds_alternative<TextPart>(m.content.front())) {
      msg.emplace("content", std::get<TextPart>(m.content.front()).text);
    } else {
      json::array blocks;
      for (const auto& part : m.content) blocks.push_back(content_block(part));
      msg.emplace("content", std::move(blocks));
    }
    if (m.role == MessageRole::Assistant && m.reasoning_content) {
      msg.emplace("reasoning_content", *m.reasoning_content);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

json::object OpenAIProtocol::build_request_body(const std::vector<Message>& messages,
                                                const InferenceConfig& config, bool stream) const {
  json::object body;
  body.emplace("model", s_.model_id);
  body.emplace("messages", build_messages(messages));
  body.emplace("temperature", wire_temperature(config.temperature));
  body.emplace("max_tokens", config.max_tokens);
  body.emplace("stream", stream);
  if (stream) body.emplace("stream_options", json::object{{"include_usage", true}});
  if (!config.stop_sequences.empty()) {
    json::array stop;
    for (const auto& s : config.stop_sequences) stop.emplace_back(s);
    body.emplace("stop", std::move(stop));
  }
  if (config.json_mode) body.emplace("response_format", json::object{{"type", "json_object"}});
  if (!config.tools.empty())
    body.emplace("tools", json::array(config.tools.begin(), config.tools.end()));
  if (config.disable_thinking) {
    const bool off = *config.disable_thinking;
    using registry::ThinkingStyle;
    switch (s_.thinking_style) {
      case ThinkingStyle::OpenAIReasoning:
        body.emplace("reasoning_effort", off ? "minimal" : "high");
        break;
      case ThinkingStyle::Qwen:
        body.emplace("enable_thinking", !off);
        break;
      case ThinkingStyle::Glm:
        body.emplace("thinking", json::object{{"type", off ? "disabled" : "enabled"}});
        break;
      case ThinkingStyle::DeepSeek:
        if (off && s_.model_id.find("reasoner") != std::string::npos) {
          logging::get("llm.thinking")
              ->debug(
                  "disable_thinking requested on deepseek-reasoner; consider switching to "
                  "deepseek-chat model={}",
                  s_.model_id);
        }
        break;
      case ThinkingStyle::AnthropicThinking:
      case ThinkingStyle::None:
        break;
    }
  }
  return body;
}

net::Headers OpenAIProtocol::auth_headers() const {
  return {{"Authorization", "Bearer " + s_.api_key}};
}

LlmResponse OpenAIProtocol::parse_response(const json::value& v) {
  LlmResponse r;
  if (const auto* s = string_at(v, "/choices/0/message/content")) r.content = *s;
  if (const auto* calls = pointer(v, "/choices/0/message/tool_calls"); calls && calls->is_array()) {
    for (const auto& call : calls->get_array()) {
      const auto* id = string_at(call, "/id");
      const auto* name = string_at(call, "/function/name");
      const auto* args = string_at(call, "/function/arguments");
      if (!id || !name || !args) continue;
      boost::system::error_code ec;
      json::value parsed = json::parse(*args, ec);
      if (ec) parsed = json::string(*args);
      r.tool_calls.push_back({std::string(*id), std::string(*name), std::move(parsed)});
    }
  }
  const auto* finish = string_at(v, "/choices/0/finish_reason");
  r.finish_reason = finish ? std::string(*finish) : "stop";
  r.usage.input_tokens = read_u32(pointer(v, "/usage/prompt_tokens")).value_or(0);
  r.usage.output_tokens = read_u32(pointer(v, "/usage/completion_tokens")).value_or(0);
  if (const auto* s = string_at(v, "/choices/0/message/reasoning_content")) {
    r.reasoning_content = std::string(*s);
  } else if (const auto* s2 = string_at(v, "/choices/0/message/reasoning")) {
    r.reasoning_content = std::string(*s2);
  }
  return r;
}

error::LlmError OpenAIProtocol::map_http_error(int status, std::string_view body) {
  using error::LlmError;
  if (status == 401) return LlmError::invalid_api_key(std::string(body));
  if (status == 402) return LlmError::insufficient_balance();
  if (status == 429) return LlmError::rate_limited(60);
  if (status >= 500)
    return LlmError::network_error(fmt::format("Server error {}: {}", status, body));
  return LlmError::network_error(fmt::format("HTTP {}: {}", status_line(status), body));
}

ChunkStreamPtr OpenAIProtocol::make_stream(std::unique_ptr<BodyStream> body) const {
  return std::make_unique<ParsedChunkStream<StreamParser>>(std::move(body));
}

}  // namespace nolva::llm::protocol::openai
