#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "llm/registry/model_definition.hpp"
#include "llm/registry/provider_catalog.hpp"
#include "llm/registry/thinking_style.hpp"

namespace nolva::llm::registry {
namespace {

namespace json = boost::json;

std::vector<json::value> gateway(std::string_view array_text) {
  const auto v = json::parse(array_text);
  return {v.as_array().begin(), v.as_array().end()};
}

TEST(BuiltinModels, SixtyEightRowsWithConsistentKeysAndNames) {
  const auto models = builtin_models();
  ASSERT_EQ(models.size(), 68u);
  std::set<std::pair<std::string, std::string>> provider_names;
  for (const auto& [id, def] : models) {
    EXPECT_EQ(id, def.id);
    EXPECT_EQ(def.capabilities_bits & kCapEmbedding, 0u) << id;
    EXPECT_TRUE(provider_names.emplace(def.provider, def.name).second) << def.name;
    EXPECT_FALSE(def.default_api_base.empty()) << id;
  }
  const auto& sonnet = models.at("claude-sonnet-4-6");
  EXPECT_EQ(sonnet.provider, "anthropic");
  EXPECT_EQ(sonnet.api_protocol, ApiProtocol::AnthropicMessages);
  EXPECT_EQ(sonnet.capabilities_bits, 11u);
  EXPECT_EQ(sonnet.context_window, 1'000'000u);
  EXPECT_EQ(sonnet.max_output_tokens, 64'000u);
  EXPECT_EQ(models.at("MiniMax-M3").api_protocol, ApiProtocol::AnthropicMessages);
  EXPECT_TRUE(models.at("ollama/llama3").default_api_base.starts_with("http://"));
  EXPECT_EQ(models.count("CLAUDE-SONNET-4-6"), 0u);
}

TEST(CapsToStr, NamesInBitOrder) {
  EXPECT_EQ(caps_to_str(15),
            (std::vector<std::string>{"text", "vision", "embedding", "function_calling"}));
  EXPECT_EQ(caps_to_str(9), (std::vector<std::string>{"text", "function_calling"}));
  EXPECT_TRUE(caps_to_str(16).empty());
  EXPECT_TRUE(caps_to_str(0).empty());
}

TEST(GatewayCatalog, BareRowReplacesBuiltinWhole) {
  const auto models = effective_models(gateway(R"([{"id":"gpt-4.1","name":"GW 4.1"}])"));
  ASSERT_EQ(models.size(), 68u);
  const ModelDefinition expected{.id = "gpt-4.1",
                                 .name = "GW 4.1",
                                 .provider = "gateway",
                                 .default_api_base = "",
                                 .capabilities_bits = 1,
                                 .context_window = 0,
                                 .max_output_tokens = 0,
                                 .api_protocol = ApiProtocol::OpenAICompatible};
  EXPECT_EQ(models.at("gpt-4.1"), expected);
}

TEST(GatewayCatalog, FieldRules) {
  const auto defs = defs_from_gateway_catalog(gateway(R"([
    {"id":"zero","capabilities_bits":0,"capabilities":["vision"]},
    {"id":"neg","capabilities_bits":-1,"capabilities":["vision","telepathy"]},
    {"id":"empty","capabilities":[]},
    {"id":"proto","api_protocol":"  anthropic_messages\n","provider":"","name":""},
    {"id":"proto2","api_protocol":"AnthropicMessages","provider":"acme"},
    {"id":"big","context_window":4294967297,"max_output_tokens":1.5},
    {"id":"negwin","context_window":-5,"default_api_base":"https://gw/v1"},
    {"name":"no id"}, {"id":""}, {"id":7}, "not an object", 42,
    {"id":"dup","name":"first"}, {"id":"dup","name":"second"}
  ])"));
  EXPECT_EQ(defs.size(), 8u);
  EXPECT_EQ(defs.at("zero").capabilities_bits, 0u);
  EXPECT_EQ(defs.at("neg").capabilities_bits, 2u);
  EXPECT_EQ(defs.at("empty").capabilities_bits, 1u);
  EXPECT_EQ(defs.at("proto").api_protocol, ApiProtocol::AnthropicMessages);
  EXPECT_EQ(defs.at("proto").provider, "gateway");
  EXPECT_EQ(defs.at("proto").name, "");
  EXPECT_EQ(defs.at("proto2").api_protocol, ApiProtocol::OpenAICompatible);
  EXPECT_EQ(defs.at("proto2").provider, "acme");
  EXPECT_EQ(defs.at("proto2").name, "proto2");
  EXPECT_EQ(defs.at("big").context_window, 1u);
  EXPECT_EQ(defs.at("big").max_output_tokens, 0u);
  EXPECT_EQ(defs.at("negwin").context_window, 0u);
  EXPECT_EQ(defs.at("negwin").default_api_base, "https://gw/v1");
  EXPECT_EQ(defs.at("dup").name, "second");
}

TEST(ThinkingStyle, JsonTexts) {
  EXPECT_EQ(json::value_from(ThinkingStyle::OpenAIReasoning), "open_a_i_reasoning");
  EXPECT_EQ(json::value_from(ThinkingStyle::DeepSeek), "deep_seek");
  EXPECT_EQ(json::value_from(ThinkingStyle::None), "none");
  EXPECT_EQ(json::value_from(ApiProtocol::AnthropicMessages), "AnthropicMessages");
}

TEST(ThinkingStyle, OverrideSetting) {
  EXPECT_EQ(parse_thinking_override("i1", "deepseek"), ThinkingStyle::DeepSeek);
  EXPECT_EQ(parse_thinking_override("i1", "none"), ThinkingStyle::None);
  EXPECT_EQ(parse_thinking_override("i1", "DeepSeek"), std::nullopt);
  EXPECT_EQ(parse_thinking_override("i1", std::nullopt), std::nullopt);
}

struct ResolveCase {
  std::optional<ThinkingStyle> explicit_style;
  std::string_view provider;
  std::string_view model;
  ThinkingStyle expected;
};

TEST(ThinkingStyle, Resolution) {
  using enum ThinkingStyle;
  const auto reg = builtin_models();
  const ResolveCase cases[] = {
      {None, "anthropic", "claude-sonnet-4-6", None},
      {std::nullopt, "anthropic", "claude-sonnet-4-6", AnthropicThinking},
      {std::nullopt, "openrouter", "claude-sonnet-4-6", AnthropicThinking},
      {std::nullopt, "ollama", "ollama/deepseek-r1", None},
      {std::nullopt, "ollama", "deepseek-r1", DeepSeek},
      {std::nullopt, "custom", "Qwen/QwQ-32B", Qwen},
      {std::nullopt, "zhipu", "GLM-4.6-Plus", Glm},
      {std::nullopt, "zhipu", "glm-4.7", None},
      {std::nullopt, "zhipu", "glm-4-long", None},
      {std::nullopt, "zhipu", "glm-5v-turbo", Glm},
      {std::nullopt, "zhipu", "glm-4.6v", Glm},
      {std::nullopt, "custom", "my-thinking-model", None},
      {std::nullopt, "zhipu", "my-thinking-model", Glm},
      {std::nullopt, "custom", "glm-z1-thinking", Glm},
      {std::nullopt, "openai", "gpt-4.1", None},
      {std::nullopt, "openai", "gpt-5.4-mini", OpenAIReasoning},
      {std::nullopt, "openai", "o3", OpenAIReasoning},
      {std::nullopt, "openai", "o4-mini", OpenAIReasoning},
      {std::nullopt, "openai", "x", None},
      {std::nullopt, "minimax", "MiniMax-M2.5", AnthropicThinking},
      {std::nullopt, "custom", "vendor/", None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_thinking_style(c.explicit_style, c.provider, c.model, reg), c.expected)
        << c.provider << " " << c.model;
  }
  EXPECT_EQ(derive_thinking_style("zhipu", "GLM-4.6-Plus"), None);
}

TEST(ProviderCatalog, BuiltinRegistry) {
  const auto catalog = provider_catalog_from(builtin_models());
  ASSERT_EQ(catalog.size(), 14u);
  EXPECT_EQ(catalog.front().id, "openai");
  EXPECT_EQ(catalog.back().id, "openrouter");
  std::vector<std::string> names;
  for (const auto& m : catalog.front().models) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"GPT-4.1", "GPT-4.1 Mini", "GPT-4.1 Nano", "GPT-5.4",
                                             "GPT-5.4 Mini", "GPT-5.4 Nano", "GPT-5.5",
                                             "GPT-5.5 Pro", "o3", "o4-mini"}));
  for (const auto& entry : catalog) {
    if (entry.id != "minimax") continue;
    for (const auto& m : entry.models) {
      EXPECT_EQ(m.thinking_style, ThinkingStyle::AnthropicThinking) << m.id;
    }
  }
  const auto v = json::value_from(catalog[1]);
  const auto& obj = v.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "brand_color", "default_api_base",
                                            "api_protocol", "models"}));
  EXPECT_EQ(obj.at("api_protocol"), "AnthropicMessages");
  const auto& model = obj.at("models").as_array().front().as_object();
  keys.clear();
  for (const auto& kv : model) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "context_window", "max_output_tokens",
                                            "capabilities", "thinking_style"}));
}

TEST(ProviderCatalog, UnknownProvidersFollowInByteOrder) {
  auto reg = effective_models(gateway(R"([
    {"id":"g1","name":"G"}, {"id":"z1","provider":"zeta"}, {"id":"a1","provider":"Alpha"},
    {"id":"c1","provider":"custom"}
  ])"));
  ModelDefinition nameless{.id = "nameless", .name = "nameless"};
  reg.emplace(nameless.id, nameless);  // an empty provider appears nowhere
  const auto catalog = provider_catalog_from(reg);
  std::vector<std::string> ids;
  for (const auto& e : catalog) ids.push_back(e.id);
  ASSERT_EQ(ids.size(), 18u);
  EXPECT_EQ(ids[14], "custom");
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 15, ids.end()),
            (std::vector<std::string>{"Alpha", "gateway", "zeta"}));
  EXPECT_EQ(catalog[16].name, "gateway");
  EXPECT_EQ(catalog[16].brand_color, "#64748B");
  EXPECT_EQ(catalog[14].brand_color, "#6b7280");
  EXPECT_TRUE(provider_catalog_from({}).empty());
}

}  // namespace
}  // namespace nolva::llm::registry
