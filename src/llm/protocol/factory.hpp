#pragma once

// The protocol client of a model instance: Anthropic Messages when the catalogue says so,
// otherwise (unknown models included) OpenAI-compatible.

#include <chrono>
#include <expected>
#include <memory>

#include "llm/error.hpp"
#include "llm/instance.hpp"
#include "llm/protocol/model_http.hpp"
#include "llm/protocol/protocol.hpp"
#include "llm/registry/model_definition.hpp"

namespace nolva::llm::protocol {

// The result admits an error for callers' uniformity; building never fails. `timeout` bounds
// each request in full (a streamed body included); tests pass a short one.
std::expected<std::shared_ptr<LlmProtocol>, error::LlmError> create_protocol(
    const instance::ModelInstance& instance, const registry::ModelRegistry& catalogue,
    std::chrono::milliseconds timeout = ModelHttpClient::kRequestTimeout);

}  // namespace nolva::llm::protocol
