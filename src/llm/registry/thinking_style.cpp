#include "llm/registry/thinking_style.hpp"

#include <array>
#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include "log/logging.hpp"

namespace nolva::llm::registry {

namespace {

constexpr std::array<std::string_view, 6> kJsonTexts = {
    "open_a_i_reasoning", "anthropic_thinking", "deep_seek", "qwen", "glm", "none"};

constexpr std::array<std::pair<std::string_view, ThinkingStyle>, 6> kSettingTexts = {{
    {"openai_reasoning", ThinkingStyle::OpenAIReasoning},
    {"anthropic_thinking", ThinkingStyle::AnthropicThinking},
    {"deepseek", ThinkingStyle::DeepSeek},
    {"qwen", ThinkingStyle::Qwen},
    {"glm", ThinkingStyle::Glm},
    {"none", ThinkingStyle::None},
}};

bool is_openai_reasoning_id(std::string_view id) {
  return id.starts_with("o1") || id.starts_with("o3") || id.starts_with("o4") ||
         id.starts_with("gpt-5");
}

}  // namespace

std::string_view to_json_text(ThinkingStyle style) {
  return kJsonTexts[static_cast<std::size_t>(style)];
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, ThinkingStyle style) {
  out = to_json_text(style);
}

std::optional<ThinkingStyle> parse_thinking_override(std::string_view instance_id,
                                                     std::optional<std::string_view> setting) {
  if (!setting) return std::nullopt;
  for (const auto& [text, style] : kSettingTexts) {
    if (*setting == text) return style;
  }
  logging::get("llm::factory")
      ->warn(
          "models.toml thinking_style 取值无效(可选: openai_reasoning | anthropic_thinking | "
          "deepseek | qwen | glm | none),按自动推导处理 instance={} value={}",
          instance_id, *setting);
  return std::nullopt;
}

ThinkingStyle derive_thinking_style(std::string_view provider, std::string_view model_id) {
  if (provider == "openai") {
    return is_openai_reasoning_id(model_id) ? ThinkingStyle::OpenAIReasoning : ThinkingStyle::None;
  }
  if (provider == "anthropic" || provider == "minimax") return ThinkingStyle::AnthropicThinking;
  if (provider == "alibaba") return ThinkingStyle::Qwen;
  if (provider == "deepseek") return ThinkingStyle::DeepSeek;
  if (provider == "zhipu") {
    const bool glm = model_id.find("thinking") != std::string_view::npos ||
                     model_id.starts_with("glm-4.6") || model_id.starts_with("glm-5");
    return glm ? ThinkingStyle::Glm : ThinkingStyle::None;
  }
  return ThinkingStyle::None;
}

ThinkingStyle infer_thinking_style_from_model_id(std::string_view model_id) {
  std::string lower(model_id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view part = lower;
  if (const auto slash = part.rfind('/'); slash != std::string_view::npos) {
    part = part.substr(slash + 1);
  }
  if (is_openai_reasoning_id(part)) return ThinkingStyle::OpenAIReasoning;
  if (part.starts_with("claude")) return ThinkingStyle::AnthropicThinking;
  if (part.starts_with("deepseek")) return ThinkingStyle::DeepSeek;
  if (part.starts_with("qwen") || part.starts_with("qwq")) return ThinkingStyle::Qwen;
  if (part.find("thinking") != std::string_view::npos && part.starts_with("glm")) {
    return ThinkingStyle::Glm;
  }
  if (part.starts_with("glm-4.6") || part.starts_with("glm-5")) return ThinkingStyle::Glm;
  return ThinkingStyle::None;
}

ThinkingStyle resolve_thinking_style(std::optional<ThinkingStyle> explicit_style,
                                     std::string_view provider, std::string_view model_id,
                                     const ModelRegistry& registry) {
  if (explicit_style) return *explicit_style;
  // A registry model is judged by its definition's provider, and the model-id rules are not
  // consulted for it even when the provider rules give None.
  if (const auto it = registry.find(std::string(model_id)); it != registry.end()) {
    return derive_thinking_style(it->second.provider, it->second.id);
  }
  if (const auto style = derive_thinking_style(provider, model_id); style != ThinkingStyle::None) {
    return style;
  }
  return infer_thinking_style_from_model_id(model_id);
}

}  // namespace nolva::llm::registry
