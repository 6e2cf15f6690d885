#pragma once

// The one entry of every model call. A caller names a role, hands over the conversation and
// the request settings, and gets one answer (send) or a stream of chunks (stream). The service
// resolves the role through the router, lowers max_tokens to what the instance allows, waits
// for the instance's rate-limit permit, reuses or creates the instance's protocol client,
// reports the outcome to the router and fails over once to another instance when the router
// offers one. Each call leaves one call record ("llm.call").
//
// Thread-safety: shared by every task; no lock is held across a suspension.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm/error.hpp"
#include "llm/instance.hpp"
#include "llm/protocol/protocol.hpp"
#include "llm/rate_limiter.hpp"
#include "llm/router.hpp"
#include "llm/types.hpp"

namespace nolva::llm::service {

// Who is calling; travels with the call (coroutines hop threads, so it is never thread-local).
struct CallerContext {
  std::string caller_kind = "unknown";
  std::optional<std::string> agent_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> origin_conversation_id;
  // The account the call works for, so that its record goes to that account's call log
  // even when the account is switched while the call runs. Empty: the account mounted
  // when the call closes.
  std::string account_id;
};

// The record of one call, as the call log stores it.
struct CallRecord {
  std::string model;
  std::string via;   // "gateway" or "direct"
  std::string role;  // debug name of the role
  bool stream = false;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t sum = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
  std::string caller_kind;
  std::optional<std::string> agent_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> status;  // "completed", "failed", "cancelled"
  std::string account_id;             // empty: the account mounted now
};

using ProtocolFactory =
    std::function<std::expected<std::shared_ptr<protocol::LlmProtocol>, error::LlmError>(
        const instance::ModelInstance&, const registry::ModelRegistry&)>;
// Receives every closed call record (also logged at info level as "llm.call").
using RecordSink = std::function<void(const CallRecord&)>;

struct ServiceOptions {
  ProtocolFactory factory;               // empty: protocol::create_protocol with the 120 s time-out
  RecordSink record_sink;                // empty: the log line only
  runtime::Clock* rate_clock = nullptr;  // empty: the steady clock
};

class LlmService {
 public:
  explicit LlmService(std::shared_ptr<router::ModelRouter> router, ServiceOptions options = {});

  std::expected<instance::ModelInstance, error::LlmError> resolve_instance(
      instance::ModelRole role) const;
  std::expected<std::shared_ptr<protocol::LlmProtocol>, error::LlmError> get_or_create_protocol(
      const instance::ModelInstance& instance);
  // A copy with max_tokens lowered to the instance's output limit, or nothing when the request
  // is within it (or the limit is unknown or 0).
  std::optional<types::InferenceConfig> clamp_config_for_instance(
      const instance::ModelInstance& instance, const types::InferenceConfig& config) const;
  bool role_has_dedicated_assignment(instance::ModelRole role) const;

  boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> send(
      instance::ModelRole role, const std::vector<types::Message>& messages,
      const types::InferenceConfig& config, CallerContext caller);
  // Without a caller context ("unknown"). A separate overload rather than a default argument:
  // g++ 12 destroys a brace-built default argument of a co_awaited call twice.
  boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> send(
      instance::ModelRole role, const std::vector<types::Message>& messages,
      const types::InferenceConfig& config);
  // The stream holds the instance's permit until it is destroyed and leaves one record:
  // "completed" at its final chunk, "cancelled" when dropped before.
  boost::asio::awaitable<std::expected<protocol::ChunkStreamPtr, error::LlmError>> stream(
      instance::ModelRole role, const std::vector<types::Message>& messages,
      const types::InferenceConfig& config, CallerContext caller);
  boost::asio::awaitable<std::expected<protocol::ChunkStreamPtr, error::LlmError>> stream(
      instance::ModelRole role, const std::vector<types::Message>& messages,
      const types::InferenceConfig& config);

  // After the model settings were saved: later calls build fresh clients.
  void clear_protocols();

  router::ModelRouter& router() { return *router_; }
  rate_limiter::LlmRateLimiter& rate_limiter() { return rate_limiter_; }

 private:
  void emit(const CallRecord& record) const;
  // One provider call under the instance's permit.
  boost::asio::awaitable<std::expected<types::LlmResponse, error::LlmError>> send_once(
      const std::string& instance_id, const protocol::LlmProtocol& client,
      const std::vector<types::Message>& messages, const types::InferenceConfig& config);
  // One stream opened under the instance's permit, wrapped by its record keeper.
  boost::asio::awaitable<std::expected<protocol::ChunkStreamPtr, error::LlmError>> open_stream(
      const instance::ModelInstance& inst, instance::ModelRole role,
      const std::vector<types::Message>& messages, const types::InferenceConfig& config,
      const CallerContext& caller, std::chrono::steady_clock::time_point start, bool log_prompt);

  std::shared_ptr<router::ModelRouter> router_;
  ProtocolFactory factory_;
  RecordSink sink_;
  std::mutex protocols_mu_;
  std::unordered_map<std::string, std::shared_ptr<protocol::LlmProtocol>> protocols_;
  rate_limiter::LlmRateLimiter rate_limiter_;
};

// The prompt as a JSON array, image data replaced by its length; written at trace level
// only, and built only then.
void log_prompt_payload(const std::vector<types::Message>& messages,
                        const types::InferenceConfig& config);

}  // namespace nolva::llm::service
