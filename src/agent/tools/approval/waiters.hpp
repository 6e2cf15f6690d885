#pragma once

// The approval waiter table and the wait for an answer.
//
// One table per mounted account. At most one caller waits per approval id; a newer
// registration replaces the older one, whose wait then ends as superseded. An answer is
// stored by its caller first (a guarded update of the request row) and only then
// delivered here with fire_waiter; an answer that finds nobody waiting is not queued —
// it is in the row, and the next wait on that id returns it at once.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "db/pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace nolva::agent::tools::approval {

struct ApprovalWakeup {
  std::string status;  // the approval's new status; both wakers send "resolved"
  std::optional<std::string> response;
};

class ApprovalWaiters {
 public:
  // A registered wait: its receiving end and the proof that the table entry is its own.
  struct Registration {
    std::string approval_id;
    std::uint64_t seq = 0;
    runtime::OneShotReceiver<ApprovalWakeup> receiver;
    bool replaced_older = false;  // an older waiter was superseded by this one
  };

  // Inserts a fresh one-shot sender under `approval_id`. A sender already there is
  // dropped, so the older caller's receive ends with nothing (superseded).
  Registration register_waiter(std::string approval_id);
  // Removes the entry only while it still holds `reg`'s sender: an entry that a newer
  // waiter put there stays, and that waiter goes on waiting.
  void finish(const Registration& reg);
  // Removes the entry of `approval_id` and sends `wakeup` on it; true when a waiter was
  // registered (even if its receiver has just gone away).
  bool fire_waiter(std::string_view approval_id, ApprovalWakeup wakeup);

  bool contains(std::string_view approval_id) const;

 private:
  struct Entry {
    std::uint64_t seq;
    runtime::OneShotSender<ApprovalWakeup> sender;
  };
  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 1;
  std::unordered_map<std::string, Entry> entries_;
};

// Ends a registered wait on every path, exceptions included.
class WaiterGuard {
 public:
  WaiterGuard(ApprovalWaiters& table, ApprovalWaiters::Registration& reg)
      : table_(table), reg_(reg) {}
  ~WaiterGuard() { table_.finish(reg_); }
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;

 private:
  ApprovalWaiters& table_;
  ApprovalWaiters::Registration& reg_;
};

namespace outcome {
struct Answered {
  ApprovalWakeup wakeup;
};
struct TimedOut {};
struct Cancelled {};
struct Superseded {};
}  // namespace outcome

using WaitOutcome =
    std::variant<outcome::Answered, outcome::TimedOut, outcome::Cancelled, outcome::Superseded>;

// Waits on a registered waiter until the answer, the token, or `timeout_ms`, whichever
// comes first; when several are ready at once the token wins, then the answer. A
// closed channel means a newer waiter took over. Holds no connection or lock while it
// waits. Does not end the registration (the caller's WaiterGuard does).
boost::asio::awaitable<WaitOutcome> await_registered(ApprovalWaiters::Registration& reg,
                                                     std::uint64_t timeout_ms,
                                                     runtime::CancellationToken token,
                                                     runtime::Clock& clock);

// The framework's wait (the approval hook, the pipeline tool): registers, returns at
// once when the row is already answered (status and response from the row), else waits
// as await_registered. A failed or empty read of the row is ignored: the wait goes on.
boost::asio::awaitable<WaitOutcome> wait_for_approval(
    std::string approval_id, std::uint64_t timeout_ms, runtime::CancellationToken token,
    db::DbPool pool, ApprovalWaiters& waiters, runtime::Clock& clock = runtime::steady_clock());

}  // namespace nolva::agent::tools::approval
