#include "llm/protocol/factory.hpp"

#include "llm/protocol/anthropic.hpp"
#include "llm/protocol/openai.hpp"
#include "llm/registry/thinking_style.hpp"

namespace nolva::llm::protocol {

std::expected<std::shared_ptr<LlmProtocol>, error::LlmError> create_protocol(
    const instance::ModelInstance& instance, const registry::ModelRegistry& catalogue,
    std::chrono::milliseconds timeout) {
  registry::ApiProtocol api = registry::ApiProtocol::OpenAICompatible;
  if (const auto it = catalogue.find(instance.model_id); it != catalogue.end()) {
    api = it->second.api_protocol;
  }
  ProtocolSettings settings{
      instance.api_base, instance.api_key, instance.model_id,
      proxy_aware_client(instance.api_base, timeout),
      registry::resolve_thinking_style(instance.thinking_style, instance.provider,
                                       instance.model_id, catalogue)};
  if (api == registry::ApiProtocol::AnthropicMessages) {
    return std::make_shared<anthropic::AnthropicProtocol>(std::move(settings));
  }
  return std::make_shared<openai::OpenAIProtocol>(std::move(settings));
}

}  // namespace nolva::llm::protocol
