#pragma once

// The sink bindings of an event type: which sinks receive its events, with the projection
// of the payload, the triggers and the delivery health of each. Stored as a JSON array in
// the catalog row's `sink_bindings` column; these are the in-memory operations on a list.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sink/mapping.hpp"
#include "sink/traits.hpp"

namespace nolva::inbox::catalog {

struct BindingError {
  std::string message;
  std::string kind;
  int64_t at = 0;
};

struct SinkBinding {
  std::string sink_id;
  std::string sink_version;
  sink::mapping::FieldMapping mapping;
  std::vector<sink::SinkTrigger> trigger;
  bool enabled = true;
  uint32_t consecutive_failures = 0;
  std::optional<BindingError> last_error;
  std::optional<int64_t> last_success_at;
  std::optional<boost::json::value> condition;
  std::string created_by;
  int64_t created_at = 0;
  std::string updated_by;
  int64_t updated_at = 0;
};

struct UpsertSinkBinding {
  std::string sink_id;
  std::string sink_version;
  std::vector<sink::SinkTrigger> trigger;
  sink::mapping::FieldMapping mapping;
  std::optional<bool> enabled;
};

struct OutcomeSuccess {};
struct OutcomeFailure {
  BindingError error;
};
struct OutcomeAutoDisable {
  BindingError error;
};
using DeliveryOutcomeRecord = std::variant<OutcomeSuccess, OutcomeFailure, OutcomeAutoDisable>;

struct BindingsForEvent {
  std::string event_type;
  std::vector<SinkBinding> bindings;
};

boost::json::object to_json(const SinkBinding& b);
std::expected<SinkBinding, std::string> binding_from_json(const boost::json::value& v);

// The column text as a list; an empty text is the empty list. The error of text that does
// not decode.
std::expected<std::vector<SinkBinding>, std::string> decode_bindings(std::string_view text);
// For readers: malformed text reads as the empty list, with a warning naming the type.
std::vector<SinkBinding> parse_bindings(std::string_view event_type, std::string_view text);
// Sorted by sink id (stable), compact.
std::string serialize_bindings(const std::vector<SinkBinding>& list);
// True when a binding of that sink was replaced, false when one was appended.
bool apply_upsert(std::vector<SinkBinding>& list, UpsertSinkBinding binding, const std::string& actor, int64_t now_ms);
bool apply_delivery_outcome(std::vector<SinkBinding>& list, std::string_view sink_id, DeliveryOutcomeRecord outcome,
                            const std::string& actor, int64_t now_ms);
// Seeded at boot: created by an actor beginning "system:".
bool is_system_actor(std::string_view actor);

}  // namespace nolva::inbox::catalog
