#pragma once

// The provider-neutral form of a conversation that every model call is built from, and the
// records of a model request and its answer. Plain values, copied by cloning.
//
// JSON form (written and read here; used where a message list is stored as text):
//   Message      {"role": "...", "content": [parts...], "reasoning_content": "..."?}
//   ContentPart  {"type": "text", "text": ...} | {"type": "image", "base64", "media_type"}
//                | {"type": "tool_use", "id", "name", "input"}
//                | {"type": "tool_result", "tool_use_id", "content"}

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolva::llm::types {

// There is no tool role: tool results travel as ToolResult parts.
enum class MessageRole : std::uint8_t { System, User, Assistant };

std::string_view to_json_text(MessageRole role);  // "system", "user", "assistant"
std::string_view display_name(MessageRole role);  // "System", "User", "Assistant"

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

struct ImagePart {
  std::string base64;  // standard Base64 of the image bytes
  std::string media_type;
  bool operator==(const ImagePart&) const = default;
};

// Holds exactly the fields of a NativeToolCall, in the same order.
struct ToolUsePart {
  std::string id;
  std::string name;
  boost::json::value input;
  bool operator==(const ToolUsePart&) const = default;
};

struct ToolResultPart {
  std::string tool_use_id;  // the id of the ToolUse part this answers
  std::string content;
  bool operator==(const ToolResultPart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart, ToolUsePart, ToolResultPart>;

// A tool call as the provider returned it.
struct NativeToolCall {
  std::string id;
  std::string name;
  boost::json::value arguments;  // normally an object
  bool operator==(const NativeToolCall&) const = default;
};

struct Message {
  MessageRole role = MessageRole::User;
  std::vector<ContentPart> content;
  std::optional<std::string> reasoning_content;  // absent for every constructed message

  static Message system(std::string text);
  static Message user(std::string text);
  // A Text part only when `text` is not empty, then one ToolUse part per call, in order.
  static Message assistant_with_tool_calls(std::string_view text,
                                           std::vector<NativeToolCall> tool_calls);

  bool operator==(const Message&) const = default;
};

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

// The settings of one model request.
struct InferenceConfig {
  std::vector<std::string> stop_sequences;
  std::vector<boost::json::value> tools;  // OpenAI function-tool shape
  float temperature = 0.7f;
  std::uint32_t max_tokens = 4096;
  bool json_mode = false;
  std::optional<bool> disable_thinking;
};

struct LlmResponse {
  std::string content;
  std::vector<NativeToolCall> tool_calls;  // in the provider's order
  std::string finish_reason;
  std::optional<std::string> reasoning_content;
  TokenUsage usage;
};

// One item of a streamed answer.
struct StreamChunk {
  std::string delta;
  std::vector<NativeToolCall> tool_calls;  // complete calls, usually empty
  std::string reasoning_delta;
  std::optional<TokenUsage> usage;
  bool is_final = false;
};

// Writers: keys in the order of the JSON form above; "reasoning_content" only when present.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, MessageRole role);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ContentPart& part);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const Message& message);
boost::json::value messages_to_json(const std::vector<Message>& messages);

// Readers. The error is the strict reader's text ("missing field `role`", "unknown variant `x`,
// expected one of `system`, `user`, `assistant`", ...). Keys not named are ignored; an array of
// the fields in order is accepted as well. A failed read yields nothing partial.
std::expected<MessageRole, std::string> message_role_from_json(const boost::json::value& v);
std::expected<ContentPart, std::string> content_part_from_json(const boost::json::value& v);
std::expected<Message, std::string> message_from_json(const boost::json::value& v);
std::expected<std::vector<Message>, std::string> messages_from_json(const boost::json::value& v);

}  // namespace nolva::llm::types
