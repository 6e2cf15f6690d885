#pragma once

// What the emit and dispatch tools share: the canonical text and hash of a payload, the
// de-duplication memory, the built-in event-type prefixes and the handles through which
// the tools reach the account's dispatch pipeline.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tools/tool.hpp"
#include "dispatch/cancel.hpp"
#include "dispatch/tracker.hpp"
#include "dispatch/types.hpp"
#include "runtime/channel.hpp"

namespace nolva::agent::tools::dispatch {

// Event types under these prefixes need no catalog entry.
inline constexpr std::string_view kBuiltinPrefixes[] = {"message.", "demand.", "order.", "review.",
                                                         "nolvaai."};
bool has_builtin_prefix(std::string_view event_type);
// ["message.", "demand.", …] as the messages show a list of texts.
std::string quoted_list(const std::vector<std::string>& items);
std::string builtin_prefix_list();

// Compact JSON with object members sorted by name (byte-wise), at every depth.
std::string canonical_json(const boost::json::value& v);
// SHA-256 hex of "<event type>|<canonical payload>".
std::string compute_payload_hash(std::string_view event_type, const boost::json::value& payload);
// "<first>|<second>", unescaped.
std::string compose_dedupe_key(std::string_view first, std::string_view second);

// The de-duplication memory of one tool object: composed key → expiry (epoch ms).
// Thread-safety: any thread.
class DedupeMemory {
 public:
  // Entries at which a record sweeps.
  static constexpr std::size_t kSweepAt = 4096;
  enum class Sweep {
    // Drop entries expiring at or before (new expiry − 60 s).
    WindowBehindNewExpiry,
    // Drop entries expiring at or before the new expiry, then the soonest quarter.
    UpToNewExpiryThenQuarter,
  };
  explicit DedupeMemory(Sweep sweep) : sweep_(sweep) {}

  // The live entry's expiry; an entry found expired (now ≥ expiry) is removed.
  std::optional<int64_t> check(const std::string& key, int64_t now);
  void record(const std::string& key, int64_t expires_at);
  std::size_t size() const;

 private:
  Sweep sweep_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> entries_;
};

// What the tools use of the running pipeline: its tracker and its intake.
struct DispatchHandle {
  std::shared_ptr<::nolva::dispatch::DispatchTracker> tracker;
  runtime::Channel<::nolva::dispatch::DispatchTask> sender;
};
// The handle while the account's pipeline runs; none before it started or after it stopped.
using HandleSource = std::function<std::optional<DispatchHandle>()>;
using CancelSource = std::function<std::shared_ptr<::nolva::dispatch::CancelService>()>;

// What the event catalog says of a type; `identity_fields` may be empty.
struct CatalogEntry {
  std::vector<std::string> identity_fields;
};
// Looks an event type up: the entry, none, or the catalog's error text. An empty lookup
// (no catalog) finds nothing.
using CatalogLookup =
    std::function<std::expected<std::optional<CatalogEntry>, std::string>(std::string_view)>;

// Sends a copy into the intake, waiting at most `wait` for room: nothing, or "timeout" /
// "closed".
enum class SendFailure { Timeout, Closed };
boost::asio::awaitable<std::expected<void, SendFailure>> send_within(
    const runtime::Channel<::nolva::dispatch::DispatchTask>& sender,
    ::nolva::dispatch::DispatchTask task, std::chrono::milliseconds wait);

inline constexpr std::chrono::milliseconds kSendWait{5000};
inline constexpr int64_t kDefaultDedupeWindowMs = 60'000;

// The first `max_chars` characters of the compact JSON of `data` (the log preview).
std::string data_preview(const boost::json::value& data);
// The top-level member names of an object, else none.
std::optional<std::vector<std::string>> data_keys(const boost::json::value& data);

// The calling agent: the metadata "agent_id" when a string, else the identity.
std::string caller_agent_id(const AgentContext& ctx);
// A metadata value that is a non-empty string.
std::optional<std::string> meta_nonempty(const AgentContext& ctx, std::string_view key);

}  // namespace nolva::agent::tools::dispatch
