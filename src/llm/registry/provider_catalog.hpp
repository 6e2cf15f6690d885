#pragma once

// The provider catalogue of the model settings page: one entry per provider with its models,
// rebuilt on every request from the registry current at that moment. Pure.

#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

#include "llm/registry/model_definition.hpp"
#include "llm/registry/thinking_style.hpp"

namespace nolva::llm::registry {

struct CatalogModelEntry {
  std::string id;
  std::string name;
  std::uint32_t context_window = 0;
  std::uint32_t max_output_tokens = 0;
  std::vector<std::string> capabilities;               // caps_to_str of the definition
  ThinkingStyle thinking_style = ThinkingStyle::None;  // provider rules only
};

struct ProviderCatalogEntry {
  std::string id;
  std::string name;
  std::string brand_color;  // CSS hex colour
  std::string default_api_base;
  ApiProtocol api_protocol = ApiProtocol::OpenAICompatible;
  std::vector<CatalogModelEntry> models;  // by display name, byte-wise
};

// JSON objects with the keys in field order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const CatalogModelEntry& entry);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ProviderCatalogEntry& entry);

// The known providers in their fixed order, then other non-empty provider ids in byte order;
// providers without a model are left out.
std::vector<ProviderCatalogEntry> provider_catalog_from(const ModelRegistry& registry);

}  // namespace nolva::llm::registry
