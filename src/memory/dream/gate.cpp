#include "memory/dream/gate.hpp"

#include <fmt/format.h>

#include <chrono>

namespace nolva::memory::dream {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describe(const GateResult& r) {
  if (r.open()) return "Open";
  const std::string reason = std::visit(
      Overload{
          [](const FeatureDisabled&) { return std::string("FeatureDisabled"); },
          [](const TooSoon& t) {
            return fmt::format("TooSoon {{ hours_remaining: {} }}", t.hours_remaining);
          },
          [](const BackingOff& b) {
            return fmt::format("BackingOff {{ minutes_remaining: {} }}", b.minutes_remaining);
          },
          [](const ScanThrottled& s) {
            return fmt::format("ScanThrottled {{ minutes_remaining: {} }}", s.minutes_remaining);
          },
          [](const NotEnoughSessions& n) {
            return fmt::format("NotEnoughSessions {{ current: {}, required: {} }}", n.current,
                               n.required);
          },
          [](const LockBusy&) { return std::string("LockBusy"); },
          [](const NoMemories&) { return std::string("NoMemories"); },
      },
      *r.closed);
  return fmt::format("Closed({})", reason);
}

void DreamGate::back_off(const std::string& identity_id) {
  std::lock_guard lock(mu_);
  retry_after_[identity_id] = now_() + kFailureBackoffSecs;
}

GateResult DreamGate::check(db::memories::MemoryStore& store, const std::string& identity_id,
                            std::size_t sessions) {
  if (!enabled_) return {FeatureDisabled{}};
  const int64_t now = now_();
  {
    std::lock_guard lock(mu_);
    if (auto it = retry_after_.find(identity_id); it != retry_after_.end()) {
      if (now < it->second) return {BackingOff{(it->second - now + 59) / 60}};
      retry_after_.erase(it);
    }
  }
  std::optional<int64_t> last;
  try {
    last = store.read_last_consolidated_at(identity_id);
  } catch (const std::exception&) {
    return {TooSoon{0}};
  }
  if (last && *last > 0 && now - *last < kMinIntervalSecs) {
    return {TooSoon{12 - (now - *last) / 3600}};
  }
  const int64_t scanned = last_scan_at_.load(std::memory_order_relaxed);
  if (scanned > 0 && now - scanned < kScanThrottleSecs) {
    return {ScanThrottled{10 - (now - scanned) / 60}};
  }
  last_scan_at_.store(now, std::memory_order_relaxed);
  if (sessions < kRequiredSessions) return {NotEnoughSessions{sessions, kRequiredSessions}};
  try {
    if (!store.try_acquire_lock(identity_id, kLockHolder, kLockTtlSecs)) return {LockBusy{}};
  } catch (const std::exception&) {
    return {LockBusy{}};
  }
  int64_t count = 0;
  try {
    count = store.count_by_identity(identity_id);
  } catch (const std::exception&) {
    count = 0;
  }
  if (count == 0) {
    try {
      store.release_lock(identity_id);
    } catch (const std::exception&) {
    }
    return {NoMemories{}};
  }
  return {};
}

}  // namespace nolva::memory::dream
