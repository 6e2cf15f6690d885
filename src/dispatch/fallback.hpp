#pragma once

// What happens to a task that no agent subscribes to: a critical platform notice, a fixed
// warning for three business events, and the fallback by category (a notice, a parked
// unhandled entry, or nothing). Pure decisions; the intake loop acts on them.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/types.hpp"

namespace nolva::dispatch {

struct Notice {
  std::string title;
  std::string body;
};

// "system.notification" whose data "type" is one of the critical platform notices.
bool is_critical(const DispatchTask& task);
std::optional<Notice> build_os_notification(const DispatchTask& task);
// The escalation, negative-review and refund-request events get a fixed warning.
std::optional<Notice> handle_critical_unsubscribed(const DispatchTask& task);

struct FallbackAction {
  enum Kind { Notify, Unhandled, Discard } kind = Discard;
  Notice notice;
};
// message, order, review: a notice; demand: parked; system, timer: nothing.
FallbackAction decide_fallback(const DispatchTask& task);

// The parked tasks in memory: at most 500, each for a day. Thread-safe.
class UnhandledQueue {
 public:
  static constexpr std::size_t kCapacity = 500;
  struct Entry {
    DispatchTask task;
    std::string reason;
    int64_t expires_at_s = 0;
  };
  void push(DispatchTask task, std::string reason, int64_t now_s);
  // Drops the entries whose expiry is not later than `now_s`.
  void prune(int64_t now_s);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace nolva::dispatch
