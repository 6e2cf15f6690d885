#include "llm/registry/model_definition.hpp"

#include <array>
#include <boost/json.hpp>
#include <optional>

#include "util/text.hpp"

namespace nolva::llm::registry {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kCapNames = {"text", "vision", "embedding",
                                                       "function_calling"};

std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::uint32_t gateway_caps(const json::object& obj) {
  if (auto bits = non_negative_integer(obj.if_contains("capabilities_bits"))) {
    return static_cast<std::uint32_t>(*bits & kCapMask);
  }
  const auto* list = obj.if_contains("capabilities");
  if (list == nullptr || !list->is_array()) return kCapText;
  std::uint32_t caps = 0;
  for (const auto& item : list->get_array()) {
    if (!item.is_string()) continue;
    for (std::size_t bit = 0; bit < kCapNames.size(); ++bit) {
      if (item.get_string() == kCapNames[bit]) caps |= 1u << bit;
    }
  }
  // Only the list form is raised to text: an explicit numeric 0 stays empty.
  return caps == 0 ? kCapText : caps;
}

std::uint32_t low_32_bits(const json::value* v) {
  return static_cast<std::uint32_t>(non_negative_integer(v).value_or(0));
}

std::optional<std::string_view> string_at(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

}  // namespace

std::string_view to_string(ApiProtocol protocol) {
  return protocol == ApiProtocol::AnthropicMessages ? "AnthropicMessages" : "OpenAICompatible";
}

void tag_invoke(const json::value_from_tag&, json::value& out, ApiProtocol protocol) {
  out = to_string(protocol);
}

std::vector<std::string> caps_to_str(std::uint32_t capabilities_bits) {
  std::vector<std::string> out;
  for (std::size_t bit = 0; bit < kCapNames.size(); ++bit) {
    if (capabilities_bits & (1u << bit)) out.emplace_back(kCapNames[bit]);
  }
  return out;
}

ModelRegistry defs_from_gateway_catalog(std::span<const json::value> models) {
  ModelRegistry out;
  for (const auto& element : models) {
    if (!element.is_object()) continue;
    const auto& obj = element.get_object();
    const auto id = string_at(obj, "id");
    if (!id || id->empty()) continue;
    ModelDefinition def;
    def.id = std::string(*id);
    def.capabilities_bits = gateway_caps(obj);
    def.name = std::string(string_at(obj, "name").value_or(*id));
    const auto provider = string_at(obj, "provider");
    def.provider = provider && !provider->empty() ? std::string(*provider) : "gateway";
    const auto protocol = string_at(obj, "api_protocol");
    def.api_protocol = protocol && util::trim(*protocol) == "anthropic_messages"
                           ? ApiProtocol::AnthropicMessages
                           : ApiProtocol::OpenAICompatible;
    def.default_api_base = std::string(string_at(obj, "default_api_base").value_or(""));
    def.context_window = low_32_bits(obj.if_contains("context_window"));
    def.max_output_tokens = low_32_bits(obj.if_contains("max_output_tokens"));
    std::string key = def.id;
    out.insert_or_assign(std::move(key), std::move(def));
  }
  return out;
}

ModelRegistry effective_models(std::span<const json::value> models) {
  auto out = builtin_models();
  for (auto& [id, def] : defs_from_gateway_catalog(models)) {
    out.insert_or_assign(id, std::move(def));
  }
  return out;
}

}  // namespace nolva::llm::registry
