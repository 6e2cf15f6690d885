#pragma once

// The vocabulary of event sinks: the sink interface, what a delivery hands to it and gets
// back, binding triggers, criticality, actors, the per-account registry and the identities
// of the built-in sinks. The sinks themselves and their router live elsewhere.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.hpp"
#include "dispatch/types.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::sink {

enum class SinkTrigger : uint8_t { Route, Done, Failed, Cancelled };
std::string_view as_str(SinkTrigger t);
// The text ("done") or an object with the one member {"done": null}.
std::expected<SinkTrigger, std::string> trigger_from_json(const boost::json::value& v);

enum class Criticality : uint8_t { BestEffort, Important, Critical };
std::string_view as_str(Criticality c);

struct Delivered {
  std::string reference;
};
struct Deduped {
  std::string reference;
};
struct Skipped {
  std::string reason;
};
using DeliverOutcome = std::variant<Delivered, Deduped, Skipped>;

// A failed delivery: the outermost message first, then its causes.
struct SinkError {
  std::vector<std::string> chain;
  const std::string& message() const { return chain.front(); }
};

// Counts deliveries for the router's metrics; implemented with the router.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
};

struct DbBundle {
  db::DbPool business;
  db::DbPool queue;
  db::DbPool rag;
};

struct SinkCtx {
  std::string dispatch_id;
  std::string event_type;
  std::string idempotency_key;
  std::optional<std::string> trace_id;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> task_id;
  std::chrono::steady_clock::time_point deadline;
  DbBundle dbs;
  std::shared_ptr<ws::WsManager> ws;
  std::shared_ptr<MetricsRecorder> metrics;
  int64_t event_time_ms = 0;
  int64_t processing_time_ms = 0;
  uint32_t attempt = 1;
  SinkTrigger trigger = SinkTrigger::Route;
  dispatch::DispatchLane lane = dispatch::DispatchLane::Business;
  dispatch::DispatchSource source = dispatch::DispatchSource::Internal;
};

// Shared by the router's partition workers: implementations are safe to call from several
// tasks at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view version() const { return "1.0.0"; }
  virtual std::string_view display_name() const = 0;
  // Built once, kept for the life of the process.
  virtual const boost::json::value& target_schema() const = 0;
  virtual std::optional<std::string> partition_key(const boost::json::value& payload) const;
  virtual Criticality criticality() const = 0;
  virtual boost::asio::awaitable<std::expected<DeliverOutcome, SinkError>> deliver(const SinkCtx& ctx,
                                                                                   boost::json::value payload) = 0;
};

struct ActorAgent {
  std::string id;
};
struct ActorMcp {
  std::string server;
  std::optional<std::string> tool;
};
struct ActorApi {
  std::string key;
};
struct ActorAdmin {
  std::string id;
};
struct ActorSystem {};
using Actor = std::variant<ActorAgent, ActorMcp, ActorApi, ActorAdmin, ActorSystem>;
// "agent:<id>", "mcp:<server>[/<tool>]", "api:<key>", "admin:<id>", "system".
std::string as_compact(const Actor& actor);

struct RegistryError {
  enum class Kind { Duplicate, NotFound } kind;
  std::string id;
  // Duplicate("kb_sink")
  std::string debug_text() const;
};

// Sink id to sink. Filled at account start-up, read-only afterwards (no lock).
class SinkRegistry {
 public:
  std::expected<void, RegistryError> add(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> get(std::string_view id) const;
  std::vector<std::string> ids() const;
  std::optional<std::string> version(std::string_view id) const;

 private:
  std::map<std::string, std::shared_ptr<Sink>, std::less<>> sinks_;
};

// The identity of a built-in sink: id, display name, criticality, its partition key rule
// and target schema.
struct BuiltinIdentity {
  std::string_view id;
  std::string_view display_name;
  Criticality criticality;
};
// In start-up registration order: event, message, kb, log, noop, entity, aggregator.
const std::vector<BuiltinIdentity>& builtin_identities();
std::optional<std::string> builtin_partition_key(std::string_view sink_id, const boost::json::value& payload);
const boost::json::value& builtin_target_schema(std::string_view sink_id);

}  // namespace nolva::sink
