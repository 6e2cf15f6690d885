#pragma once

// The models the system can talk to without the user typing their details: the built-in
// catalogue, overlaid by the platform gateway's catalogue into the effective registry.
//
// Every function returns a fresh map that the caller owns; none keeps state, so all are safe
// from any thread.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolva::llm::registry {

// The wire protocol of a model. JSON form: the variant name.
enum class ApiProtocol : std::uint8_t {
  OpenAICompatible = 0,  // chat completions
  AnthropicMessages = 1,
};

std::string_view to_string(ApiProtocol protocol);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, ApiProtocol protocol);

// Capability bits; only the low four have a meaning.
inline constexpr std::uint32_t kCapText = 1;
inline constexpr std::uint32_t kCapVision = 2;
inline constexpr std::uint32_t kCapEmbedding = 4;
inline constexpr std::uint32_t kCapFunctionCalling = 8;
inline constexpr std::uint32_t kCapMask = 0xF;

// One known model. Carries no thinking style: that is derived from `provider` and `id`.
struct ModelDefinition {
  std::string id;  // exactly as the provider's API expects it; the registry key
  std::string name;
  std::string provider;          // "gateway" for gateway rows that name none
  std::string default_api_base;  // may be empty for gateway rows
  std::uint32_t capabilities_bits = 0;
  std::uint32_t context_window = 0;  // tokens; 0 when unknown
  std::uint32_t max_output_tokens = 0;
  ApiProtocol api_protocol = ApiProtocol::OpenAICompatible;

  bool operator==(const ModelDefinition&) const = default;
};

// Model id (exact, case-sensitive) → definition. Invariant: the key equals the definition's id.
using ModelRegistry = std::unordered_map<std::string, ModelDefinition>;

// The 68 built-in models of 14 providers.
ModelRegistry builtin_models();

// Names of the set bits in the order "text", "vision", "embedding", "function_calling"; higher
// bits are ignored.
std::vector<std::string> caps_to_str(std::uint32_t capabilities_bits);

// Definitions made of the gateway catalogue's model objects (the `models` array of
// gateway_catalog.json). Unusable elements are skipped; a repeated id replaces the earlier row.
ModelRegistry defs_from_gateway_catalog(std::span<const boost::json::value> models);

// The built-in rows overlaid whole by the gateway rows with the same id; other gateway rows are
// added.
ModelRegistry effective_models(std::span<const boost::json::value> models);

}  // namespace nolva::llm::registry
