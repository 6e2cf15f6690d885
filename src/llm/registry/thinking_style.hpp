#pragma once

// Which reasoning convention a model instance uses. An explicit choice in the account's model
// settings wins, then what the registry says of the model, then rules on the provider id, then
// rules on the model id alone. Pure functions.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "llm/registry/model_definition.hpp"

namespace nolva::llm::registry {

// JSON texts: "open_a_i_reasoning", "anthropic_thinking", "deep_seek", "qwen", "glm", "none".
// `None` is a real style (no thinking treatment), distinct from an unset explicit style.
enum class ThinkingStyle : std::uint8_t {
  OpenAIReasoning = 0,
  AnthropicThinking = 1,
  DeepSeek = 2,
  Qwen = 3,
  Glm = 4,
  None = 5,
};

std::string_view to_json_text(ThinkingStyle style);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, ThinkingStyle style);

// The `thinking_style` setting of the models file ("openai_reasoning", "anthropic_thinking",
// "deepseek", "qwen", "glm", "none"; exact and case-sensitive). Unset when the setting is absent;
// any other text is warned about (naming the instance) and also gives unset.
std::optional<ThinkingStyle> parse_thinking_override(std::string_view instance_id,
                                                     std::optional<std::string_view> setting);

// Rules by provider id (exact match); `None` when no rule applies.
ThinkingStyle derive_thinking_style(std::string_view provider, std::string_view model_id);

// Rules by the model id alone, lower-cased, looking only at the part after the last "/".
ThinkingStyle infer_thinking_style_from_model_id(std::string_view model_id);

ThinkingStyle resolve_thinking_style(std::optional<ThinkingStyle> explicit_style,
                                     std::string_view provider, std::string_view model_id,
                                     const ModelRegistry& registry);

}  // namespace nolva::llm::registry
