#pragma once

// The agent scheduler of one mounted account: one loop task that owns the timing of the
// account's `agent_schedules` rows and turns each due row into a dispatch task for the
// account's intake, and a cheap handle through which everything else asks for changes.
//
// Every change (register, cancel, new timing, pause/resume) is a command applied by the
// loop one at a time, in arrival order, between firing passes; the handle's calls
// answer once the loop has applied the command (stored, or why not), waiting at most
// kConfirmWait. Listing reads the table directly.
//
// Invariants:
// - The loop never sleeps longer than one second, so sign-in, a new due time or a clock
//   change is noticed within a second; no timer is armed per schedule.
// - A row is advanced (or deleted) before its task is handed to the intake, so a failed
//   write never fires the same schedule again; a task the full intake refused waits in
//   memory and is offered again a second later, in firing order.
// - While the account is signed out nothing fires and no next_fire_at moves; commands
//   are still applied.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "account/services.hpp"
#include "db/pool.hpp"
#include "dispatch/types.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"
#include "schedule/store.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::schedule {

inline constexpr std::size_t kCommandCapacity = 128;
inline constexpr auto kConfirmWait = std::chrono::seconds(5);
inline constexpr int64_t kMaxSleepMs = 1000;

struct SchedulerError {
  enum class Kind { Closed, Timeout, NotFound, Storage } kind = Kind::Storage;
  std::string message;
};
using CmdResult = std::expected<void, SchedulerError>;

struct CmdRegister {
  AgentSchedule schedule;
};
struct CmdCancelById {
  std::string id;
};
struct CmdCancelByDedup {
  std::string owner_agent_id;
  std::string dedup_key;
};
struct CmdUpdateSpec {
  std::string id;
  ScheduleSpec spec;
};
struct CmdSetEnabled {
  std::string id;
  bool enabled = true;
};
using SchedulerOp = std::variant<CmdRegister, CmdCancelById, CmdCancelByDedup, CmdUpdateSpec, CmdSetEnabled>;

struct SchedulerCmd {
  SchedulerOp op;
  // Told the outcome once the loop applied the command; null: nobody waits.
  std::shared_ptr<runtime::OneShotSender<CmdResult>> reply;
};

// Whether firing is allowed now (the account is signed in); empty: always.
using FireAllowed = std::function<bool()>;

class SchedulerHandle {
 public:
  // `doorbell` wakes the loop after a command was queued.
  SchedulerHandle(db::DbPool db, runtime::Channel<SchedulerCmd> cmds, runtime::Channel<int> doorbell,
                  runtime::CancellationToken stopped)
      : db_(std::move(db)), cmds_(std::move(cmds)), doorbell_(std::move(doorbell)), stopped_(std::move(stopped)) {}

  // Stores the schedule (next_fire_at <= 0: computed from the spec by the loop).
  boost::asio::awaitable<CmdResult> register_schedule(AgentSchedule schedule) const;
  boost::asio::awaitable<CmdResult> cancel_by_id(std::string id) const;
  boost::asio::awaitable<CmdResult> cancel_by_dedup(std::string owner, std::string dedup_key) const;
  // New timing and its next fire time; NotFound when there is no such row.
  boost::asio::awaitable<CmdResult> update_spec(std::string id, ScheduleSpec spec) const;
  boost::asio::awaitable<CmdResult> set_enabled(std::string id, bool enabled) const;
  // The owner's rows, next_fire_at ascending (blocking; unreadable rows skipped).
  std::vector<AgentSchedule> list_by_owner(const std::string& owner) const;
  // True once the loop has ended, within `limit`.
  boost::asio::awaitable<bool> wait_stopped(std::chrono::milliseconds limit) const;
  const db::DbPool& db() const { return db_; }

 private:
  boost::asio::awaitable<CmdResult> send(SchedulerOp op, std::string_view verb) const;

  db::DbPool db_;
  runtime::Channel<SchedulerCmd> cmds_;
  runtime::Channel<int> doorbell_;
  runtime::CancellationToken stopped_;
};

// The task a fired row becomes (category system, source internal, lane agent, origin
// self_timer; "__schedule_id" added to an object or null payload, "__trace_id" taken out
// of it as the trace id).
dispatch::DispatchTask materialise_task(const AgentSchedule& row, int64_t now);

// The scheduler as a service of the mounted account ("agent_scheduler", after
// "dispatch"). start() spawns the loop on a child of the account token; stop() ends it,
// closes the command channel and waits for the loop.
class SchedulerService : public account::AccountService {
 public:
  // `intake` is asked at start for the channel fired tasks go to.
  SchedulerService(db::DbPool queue, std::function<std::optional<runtime::Channel<dispatch::DispatchTask>>()> intake,
                   std::shared_ptr<ws::WsManager> hub, FireAllowed allowed);

  std::string_view name() const override { return "agent_scheduler"; }
  std::vector<std::string> dependencies() const override { return {"dispatch"}; }
  void start(runtime::CancellationToken token) override;
  boost::asio::awaitable<void> stop() override;

  // The handle while the loop runs; nullopt before start and after stop.
  std::optional<SchedulerHandle> handle() const;

 private:
  db::DbPool queue_;
  std::function<std::optional<runtime::Channel<dispatch::DispatchTask>>()> intake_;
  std::shared_ptr<ws::WsManager> hub_;
  FireAllowed allowed_;
  std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
  mutable std::mutex mu_;
  std::optional<SchedulerHandle> handle_;
  std::optional<runtime::CancellationToken> token_;
  std::optional<runtime::Channel<SchedulerCmd>> cmds_;
  std::optional<runtime::Channel<int>> doorbell_;
};

}  // namespace nolva::schedule
