#pragma once

// The cheap check every consolidation ("dream") of an identity passes first: the feature
// switch, a failure back-off, the time since the last consolidation, a scan throttle,
// the number of conversations since then, the consolidation lock and the presence of
// memories. An `Open` result leaves the identity's consolidation lock taken; the caller
// keeps, releases or rolls it back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "db/memories.hpp"

namespace nolva::memory::dream {

inline constexpr int64_t kMinIntervalSecs = 12 * 3600;
inline constexpr int64_t kScanThrottleSecs = 600;
inline constexpr std::size_t kRequiredSessions = 3;
inline constexpr std::string_view kLockHolder = "dream";
inline constexpr int64_t kLockTtlSecs = 600;
// After a failed consolidation the identity waits at least this long before the next try.
inline constexpr int64_t kFailureBackoffSecs = 3600;

struct FeatureDisabled {};
struct TooSoon {
  int64_t hours_remaining = 0;
};
struct BackingOff {
  int64_t minutes_remaining = 0;
};
struct ScanThrottled {
  int64_t minutes_remaining = 0;
};
struct NotEnoughSessions {
  std::size_t current = 0;
  std::size_t required = kRequiredSessions;
};
struct LockBusy {};
struct NoMemories {};
using GateClosedReason = std::variant<FeatureDisabled, TooSoon, BackingOff, ScanThrottled,
                                      NotEnoughSessions, LockBusy, NoMemories>;

// Open (no reason) or Closed with its reason.
struct GateResult {
  std::optional<GateClosedReason> closed;
  bool open() const { return !closed; }
};
// "Open", or "Closed(NotEnoughSessions { current: 1, required: 3 })" and the like.
std::string describe(const GateResult& r);

// Unix seconds; replaceable for tests.
using WallClock = std::function<int64_t()>;
int64_t unix_now();

class DreamGate {
 public:
  explicit DreamGate(bool enabled = true, WallClock now = unix_now)
      : enabled_(enabled), now_(std::move(now)) {}

  GateResult check(db::memories::MemoryStore& store, const std::string& identity_id,
                   std::size_t sessions);
  // Keeps the identity closed for kFailureBackoffSecs from now.
  void back_off(const std::string& identity_id);
  int64_t now() const { return now_(); }

 private:
  bool enabled_;
  WallClock now_;
  std::atomic<int64_t> last_scan_at_{0};
  std::mutex mu_;
  std::map<std::string, int64_t> retry_after_;
};

}  // namespace nolva::memory::dream
