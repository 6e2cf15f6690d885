#include "llm/registry/provider_catalog.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <set>

namespace nolva::llm::registry {

namespace json = boost::json;

namespace {

struct KnownProvider {
  std::string_view id;
  std::string_view name;
  std::string_view brand_color;
};

constexpr std::array<KnownProvider, 15> kKnownProviders = {{
    {"openai", "OpenAI", "#10a37f"},
    {"anthropic", "Anthropic", "#cc785c"},
    {"google", "Google Gemini", "#4285f4"},
    {"deepseek", "DeepSeek", "#4d6bfe"},
    {"alibaba", "阿里云 / Qwen", "#ff7400"},
    {"minimax", "MiniMax", "#0080ff"},
    {"zhipu", "智谱 / GLM", "#5469d4"},
    {"baidu", "百度 / 文心一言", "#d83026"},
    {"moonshot", "Moonshot / Kimi", "#1d1d1f"},
    {"01ai", "零一万物 / Yi", "#f59e0b"},
    {"bytedance", "字节跳动 / 豆包", "#0066ff"},
    {"xai", "xAI / Grok", "#0f172a"},
    {"ollama", "Ollama (本地)", "#475569"},
    {"openrouter", "OpenRouter", "#7c3aed"},
    {"custom", "自定义", "#6b7280"},
}};

constexpr std::string_view kUnknownProviderColor = "#64748B";

const KnownProvider* find_known(std::string_view id) {
  for (const auto& p : kKnownProviders) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& out, const CatalogModelEntry& entry) {
  json::array caps;
  for (const auto& c : entry.capabilities) caps.emplace_back(c);
  out = json::object{
      {"id", entry.id},
      {"name", entry.name},
      {"context_window", entry.context_window},
      {"max_output_tokens", entry.max_output_tokens},
      {"capabilities", std::move(caps)},
      {"thinking_style", to_json_text(entry.thinking_style)},
  };
}

void tag_invoke(const json::value_from_tag&, json::value& out, const ProviderCatalogEntry& entry) {
  json::array models;
  for (const auto& m : entry.models) models.push_back(json::value_from(m));
  out = json::object{
      {"id", entry.id},
      {"name", entry.name},
      {"brand_color", entry.brand_color},
      {"default_api_base", entry.default_api_base},
      {"api_protocol", to_string(entry.api_protocol)},
      {"models", std::move(models)},
  };
}

std::vector<ProviderCatalogEntry> provider_catalog_from(const ModelRegistry& registry) {
  std::vector<std::string> providers;
  for (const auto& p : kKnownProviders) providers.emplace_back(p.id);
  std::set<std::string> others;  // std::string's ordering is byte-wise
  for (const auto& [id, def] : registry) {
    if (!def.provider.empty() && find_known(def.provider) == nullptr) others.insert(def.provider);
  }
  providers.insert(providers.end(), others.begin(), others.end());

  std::vector<ProviderCatalogEntry> out;
  for (const auto& provider : providers) {
    std::vector<const ModelDefinition*> defs;
    for (const auto& [id, def] : registry) {
      if (def.provider == provider) defs.push_back(&def);
    }
    if (defs.empty()) continue;
    std::stable_sort(defs.begin(), defs.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
    ProviderCatalogEntry entry;
    entry.id = provider;
    if (const auto* known = find_known(provider)) {
      entry.name = std::string(known->name);
      entry.brand_color = std::string(known->brand_color);
    } else {
      entry.name = provider;
      entry.brand_color = std::string(kUnknownProviderColor);
    }
    entry.default_api_base = defs.front()->default_api_base;
    entry.api_protocol = defs.front()->api_protocol;
    for (const auto* def : defs) {
      entry.models.push_back(CatalogModelEntry{
          .id = def->id,
          .name = def->name,
          .context_window = def->context_window,
          .max_output_tokens = def->max_output_tokens,
          .capabilities = caps_to_str(def->capabilities_bits),
          .thinking_style = derive_thinking_style(def->provider, def->id),
      });
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace nolva::llm::registry
