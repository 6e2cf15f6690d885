#include "schedule/scheduler.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <queue>

#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "schedule/cron.hpp"
#include "util/time.hpp"
#include "ws/manager.hpp"

namespace nolva::schedule {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("agent::scheduler::agent_scheduler"); }

constexpr auto kStopBound = std::chrono::seconds(3);

bj::value nullable(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}
bj::value nullable(const std::optional<int64_t>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

bool is_one_shot(const ScheduleSpec& spec) {
  return std::holds_alternative<SpecOnce>(spec) || std::holds_alternative<SpecDelay>(spec);
}

// A fired task the intake has not taken yet, with the events that follow its hand-over.
struct Pending {
  dispatch::DispatchTask task;
  AgentSchedule row;
  std::optional<bj::object> deleted;  // the ScheduleDeleted payload, when the row went
};

class SchedulerLoop {
 public:
  SchedulerLoop(db::DbPool db, runtime::Channel<dispatch::DispatchTask> intake,
                runtime::Channel<SchedulerCmd> cmds, runtime::Channel<int> doorbell, runtime::CancellationToken cancel,
                runtime::CancellationToken stopped, std::shared_ptr<ws::WsManager> hub,
                FireAllowed allowed)
      : db_(std::move(db)),
        intake_(std::move(intake)),
        cmds_(std::move(cmds)),
        doorbell_(std::move(doorbell)),
        cancel_(std::move(cancel)),
        stopped_(std::move(stopped)),
        hub_(std::move(hub)),
        allowed_(std::move(allowed)) {}

  boost::asio::awaitable<void> run() {
    try {
      co_await run_loop();
    } catch (const std::exception& e) {
      log()->error("AgentScheduler: loop ended by error error={}", e.what());
    }
    stopped_.cancel();
  }

 private:
  using Entry = std::pair<int64_t, int64_t>;  // (fire time, created_at)

  boost::asio::awaitable<void> run_loop() {
    co_await load_pending();
    bool hold = false;
    while (true) {
      const bool allowed = fire_allowed();
      if (allowed && hold) {
        log()->info("AgentScheduler: 登录态恢复 — fire 解除挂起");
        hold = false;
      } else if (!allowed && !hold) {
        log()->info(
            "AgentScheduler: 未登录 — fire 挂起(注册/取消命令照常处理,不推进 next_fire_at,登录后自动恢复)");
        hold = true;
      }
      // Every queued command is applied before the loop sleeps or fires. Commands are
      // taken without waiting; the sleep races only the doorbell, so a command is never
      // lost to a race with the timer.
      while (auto cmd = cmds_.try_receive()) {
        auto applying = apply(std::move(*cmd));
        co_await std::move(applying);
      }
      if (cmds_.is_closed()) {
        log()->warn("AgentScheduler: command channel closed");
        co_return;
      }
      int64_t sleep_ms = allowed ? next_sleep_ms() : kMaxSleepMs;
      if (!pending_.empty()) sleep_ms = std::min<int64_t>(sleep_ms, kMaxSleepMs);
      auto ring = runtime::with_timeout(std::chrono::milliseconds(sleep_ms), doorbell_.receive());
      auto raced = co_await runtime::run_until_cancelled(cancel_, std::move(ring));
      if (!raced) {
        log()->info("AgentScheduler: cancelled, exiting loop");
        co_return;
      }
      if (*raced) continue;  // a command came in
      // The sleep elapsed.
      offer_pending();
      if (allowed && fire_allowed()) co_await fire_due(util::now_ms());
    }
  }

  bool fire_allowed() const {
    if (!allowed_) return true;
    try {
      return allowed_();
    } catch (const std::exception&) {
      return false;
    }
  }

  int64_t next_sleep_ms() const {
    if (heap_.empty()) return kMaxSleepMs;
    const int64_t wait = heap_.top().first - util::now_ms();
    return std::clamp<int64_t>(wait, 0, kMaxSleepMs);
  }

  void broadcast(std::string_view type, bj::object payload) const {
    if (hub_) hub_->broadcast("global", ws::WsMessage::of(type, std::move(payload)));
  }

  static bj::object registered_payload(const AgentSchedule& s, int64_t fire_at) {
    return bj::object{{"schedule_id", s.id},
                      {"owner_agent_id", s.owner_agent_id},
                      {"task_kind", s.task_kind},
                      {"next_fire_at_ms", fire_at},
                      {"dedup_key", nullable(s.dedup_key)}};
  }

  template <class F>
  auto with_conn(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, db::Connection&>> {
    auto pool = db_;
    return runtime::blocking([pool, f = std::move(f)]() mutable {
      auto conn = pool.get();
      return f(*conn);
    });
  }

  boost::asio::awaitable<void> load_pending() {
    const int64_t now = util::now_ms();
    try {
      auto op = with_conn([now](db::Connection& c) {
        std::vector<Entry> entries;
        auto read = schedule::load_pending(c);
        for (const auto& row : read.rows) {
          const auto* cron = std::get_if<SpecCron>(&row.spec);
          if (cron && now >= row.next_fire_at) {
            if (auto t = cron_next_after_local(cron->expr, now)) {
              try {
                set_next_fire(c, row.id, *t);
              } catch (const std::exception& e) {
                log()->warn(
                    "AgentScheduler: cron 顺延落库失败(仅影响下次重启的判定) error={} schedule_id={}",
                    e.what(), row.id);
              }
              log()->info(
                  "AgentScheduler: cron 错过时点不补跑,顺延到下一时点 schedule_id={} missed_at={} "
                  "rescheduled_to={}",
                  row.id, row.next_fire_at, *t);
              entries.emplace_back(*t, row.created_at);
              continue;
            }
          }
          entries.emplace_back(row.next_fire_at, row.created_at);
        }
        return entries;
      });
      auto entries = co_await std::move(op);
      for (const auto& e : entries) heap_.push(e);
      log()->info("AgentScheduler: loaded pending schedules count={}", entries.size());
    } catch (const std::exception& e) {
      log()->error("AgentScheduler: failed to load pending error={}", e.what());
    }
  }

  // ---------------------------------------------------------------- firing

  boost::asio::awaitable<void> fire_due(int64_t now) {
    while (!heap_.empty() && heap_.top().first <= now) {
      std::vector<AgentSchedule> due;
      try {
        auto op = with_conn([now](db::Connection& c) { return load_due(c, now).rows; });
        due = co_await std::move(op);
      } catch (const std::exception& e) {
        log()->error("fetch_due_rows failed error={}", e.what());
      }
      for (auto& row : due) co_await fire_one(std::move(row));
      heap_.pop();
    }
  }

  // What a fire does to the row, decided before the task leaves.
  struct FireOutcome {
    bool ok = true;  // the row was written
    std::optional<std::string> delete_reason;
    int64_t runs = 0;
  };

  boost::asio::awaitable<void> fire_one(AgentSchedule row) {
    if (intake_.is_closed()) {
      log()->error("AgentScheduler: failed to inject task error=intake closed schedule_id={}", row.id);
      co_return;
    }
    const int64_t now = util::now_ms();
    auto task = materialise_task(row, now);
    const int64_t runs = saturating_add(row.run_count, 1);
    const bool limit = row.max_runs && runs >= *row.max_runs;
    std::optional<std::string> reason;
    std::optional<int64_t> next;
    if (limit) {
      reason = "max_runs_completed";
    } else if (is_one_shot(row.spec)) {
      reason = "fire_once_completed";
    } else if (const auto* iv = std::get_if<SpecInterval>(&row.spec)) {
      next = saturating_add(now, iv->every_ms);
    } else if (const auto* cron = std::get_if<SpecCron>(&row.spec)) {
      next = cron_next_after_local(cron->expr, now);
      if (!next) reason = "fire_once_completed";
    }
    // The row is written first: a failed write leaves it due and fires nothing now; the
    // next look at the table (a second later) tries again.
    bool written = true;
    try {
      const auto id = row.id;
      if (reason) {
        auto op = with_conn([id](db::Connection& c) { return delete_by_id(c, id); });
        co_await std::move(op);
      } else {
        const int64_t at = *next;
        auto op = with_conn([id, at](db::Connection& c) { return record_fire(c, id, at); });
        co_await std::move(op);
      }
    } catch (const std::exception& e) {
      written = false;
      log()->warn("{} error={} schedule_id={}", reason ? "delete after fire failed" : "advance failed",
                  e.what(), row.id);
    }
    if (!written) {
      heap_.push({saturating_add(now, kMaxSleepMs), row.created_at});
      co_return;
    }
    if (next) heap_.push({*next, row.created_at});
    if (limit) log()->info("AgentScheduler: 达到 max_runs,定时收尾删行 schedule_id={} runs={}", row.id, runs);
    Pending p{std::move(task), std::move(row), std::nullopt};
    if (reason) {
      p.deleted = bj::object{{"schedule_id", p.row.id},
                             {"reason", *reason},
                             {"run_count", runs},
                             {"max_runs", nullable(p.row.max_runs)}};
    }
    pending_.push_back(std::move(p));
    offer_pending();
  }

  // Hands waiting tasks to the intake in firing order, without waiting; what the full
  // intake refuses stays for the next wake-up.
  void offer_pending() {
    while (!pending_.empty()) {
      auto& p = pending_.front();
      if (intake_.is_closed()) {
        log()->error("AgentScheduler: failed to inject task error=intake closed schedule_id={}", p.row.id);
        pending_.pop_front();
        continue;
      }
      if (!intake_.try_send(p.task)) {
        if (!p.row.id.empty() && !warned_full_) {
          log()->warn("AgentScheduler: dispatch intake full, retrying in 1s schedule_id={}", p.row.id);
          warned_full_ = true;
        }
        return;
      }
      warned_full_ = false;
      log()->info("AgentScheduler: fired schedule schedule_id={} owner={} kind={} dispatch_id={}",
                  p.row.id, p.row.owner_agent_id, p.row.task_kind, p.task.id);
      broadcast("ScheduleFired", bj::object{{"schedule_id", p.row.id},
                                            {"owner_agent_id", p.row.owner_agent_id},
                                            {"task_kind", p.row.task_kind},
                                            {"dispatch_id", p.task.id},
                                            {"fired_at_ms", util::now_ms()}});
      if (p.deleted) broadcast("ScheduleDeleted", std::move(*p.deleted));
      pending_.pop_front();
    }
  }

  // ---------------------------------------------------------------- commands

  boost::asio::awaitable<void> apply(SchedulerCmd cmd) {
    CmdResult result;
    try {
      auto applying = std::visit([this](auto& op) { return apply_op(std::move(op)); }, cmd.op);
      result = co_await std::move(applying);
    } catch (const std::exception& e) {
      result = std::unexpected(SchedulerError{SchedulerError::Kind::Storage, e.what()});
    }
    if (cmd.reply) cmd.reply->send(std::move(result));
  }

  static CmdResult storage_error(std::string_view what, const std::exception& e) {
    return std::unexpected(SchedulerError{SchedulerError::Kind::Storage, fmt::format("{}: {}", what, e.what())});
  }

  boost::asio::awaitable<CmdResult> apply_op(CmdRegister cmd) {
    auto s = std::move(cmd.schedule);
    if (s.next_fire_at <= 0) s.next_fire_at = next_fire_of(s.spec, util::now_ms());
    try {
      auto op = with_conn([s](db::Connection& c) {
        upsert(c, s);
        return 0;
      });
      co_await std::move(op);
    } catch (const std::exception& e) {
      log()->error("AgentScheduler: upsert failed error={} schedule_id={}", e.what(), s.id);
      co_return storage_error("AgentScheduler: upsert failed", e);
    }
    heap_.push({s.next_fire_at, s.created_at});
    log()->debug("AgentScheduler: registered schedule_id={} owner={} fire_at={}", s.id, s.owner_agent_id,
                 s.next_fire_at);
    broadcast("ScheduleRegistered", registered_payload(s, s.next_fire_at));
    co_return CmdResult{};
  }

  boost::asio::awaitable<CmdResult> apply_op(CmdCancelById cmd) {
    try {
      const auto id = cmd.id;
      auto op = with_conn([id](db::Connection& c) { return delete_by_id(c, id); });
      const int64_t rows = co_await std::move(op);
      log()->debug("AgentScheduler: cancel by id rows={} schedule_id={}", rows, cmd.id);
      if (rows > 0) broadcast("ScheduleDeleted", bj::object{{"schedule_id", cmd.id}, {"reason", "cancelled_by_id"}});
    } catch (const std::exception& e) {
      log()->warn("cancel by id failed error={} schedule_id={}", e.what(), cmd.id);
      co_return storage_error("cancel by id failed", e);
    }
    co_return CmdResult{};
  }

  boost::asio::awaitable<CmdResult> apply_op(CmdCancelByDedup cmd) {
    try {
      const auto owner = cmd.owner_agent_id;
      const auto key = cmd.dedup_key;
      auto op = with_conn([owner, key](db::Connection& c) { return delete_by_dedup(c, owner, key); });
      const int64_t rows = co_await std::move(op);
      log()->debug("AgentScheduler: cancel by dedup rows={} owner={} dedup={}", rows, owner, key);
      if (rows > 0) {
        broadcast("ScheduleDeleted", bj::object{{"owner_agent_id", owner},
                                                {"dedup_key", key},
                                                {"reason", "cancelled_by_dedup"},
                                                {"deleted_count", rows}});
      }
    } catch (const std::exception& e) {
      log()->warn("cancel by dedup failed error={} owner={} dedup={}", e.what(), cmd.owner_agent_id,
                  cmd.dedup_key);
      co_return storage_error("cancel by dedup failed", e);
    }
    co_return CmdResult{};
  }

  boost::asio::awaitable<CmdResult> read_row(const std::string& id, std::string_view missing_log) {
    std::expected<std::optional<AgentSchedule>, std::string> row;
    try {
      auto op = with_conn([id](db::Connection& c) { return get_by_id(c, id); });
      row = co_await std::move(op);
    } catch (const std::exception& e) {
      row = std::unexpected(std::string(e.what()));
    }
    if (!row || !*row) {
      log()->warn("{} schedule_id={}", missing_log, id);
      co_return std::unexpected(SchedulerError{
          row ? SchedulerError::Kind::NotFound : SchedulerError::Kind::Storage,
          row ? fmt::format("schedule `{}` 不存在", id) : row.error()});
    }
    current_ = std::move(**row);
    co_return CmdResult{};
  }

  boost::asio::awaitable<CmdResult> apply_op(CmdUpdateSpec cmd) {
    const int64_t now = util::now_ms();
    auto found = co_await read_row(cmd.id, "AgentScheduler: update_spec on missing row");
    if (!found) co_return found;
    const auto row = std::move(*current_);
    const int64_t next = next_fire_of(cmd.spec, now);
    try {
      auto op = with_conn([id = cmd.id, spec = cmd.spec, next](db::Connection& c) {
        return update_spec(c, id, spec, next);
      });
      co_await std::move(op);
    } catch (const std::exception& e) {
      log()->error("AgentScheduler: update_spec failed error={} schedule_id={}", e.what(), cmd.id);
      co_return storage_error("AgentScheduler: update_spec failed", e);
    }
    heap_.push({next, row.created_at});
    log()->info("AgentScheduler: spec updated schedule_id={} fire_at={}", cmd.id, next);
    broadcast("ScheduleRegistered", registered_payload(row, next));
    co_return CmdResult{};
  }

  boost::asio::awaitable<CmdResult> apply_op(CmdSetEnabled cmd) {
    const int64_t now = util::now_ms();
    auto found = co_await read_row(cmd.id, "AgentScheduler: set_enabled on missing row");
    if (!found) co_return found;
    const auto row = std::move(*current_);
    try {
      auto op = with_conn([id = cmd.id, on = cmd.enabled](db::Connection& c) { return set_enabled(c, id, on); });
      co_await std::move(op);
    } catch (const std::exception& e) {
      log()->error("AgentScheduler: set_enabled failed error={} schedule_id={}", e.what(), cmd.id);
      co_return storage_error("AgentScheduler: set_enabled failed", e);
    }
    int64_t fire_at = row.next_fire_at;
    if (cmd.enabled) {
      if (row.next_fire_at <= now) {
        fire_at = next_fire_of(row.spec, now);
        try {
          auto op = with_conn([id = cmd.id, fire_at](db::Connection& c) { return set_next_fire(c, id, fire_at); });
          co_await std::move(op);
        } catch (const std::exception& e) {
          log()->warn("resume: update_next_fire failed error={} schedule_id={}", e.what(), cmd.id);
        }
      }
      heap_.push({fire_at, row.created_at});
    }
    log()->info("AgentScheduler: set_enabled schedule_id={} enabled={} fire_at={}", cmd.id, cmd.enabled,
                fire_at);
    auto payload = registered_payload(row, fire_at);
    payload["enabled"] = cmd.enabled;
    broadcast("ScheduleRegistered", std::move(payload));
    co_return CmdResult{};
  }

  db::DbPool db_;
  runtime::Channel<dispatch::DispatchTask> intake_;
  runtime::Channel<SchedulerCmd> cmds_;
  runtime::Channel<int> doorbell_;
  runtime::CancellationToken cancel_;
  runtime::CancellationToken stopped_;
  std::shared_ptr<ws::WsManager> hub_;
  FireAllowed allowed_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::deque<Pending> pending_;
  std::optional<AgentSchedule> current_;
  bool warned_full_ = false;
};

}  // namespace

dispatch::DispatchTask materialise_task(const AgentSchedule& row, int64_t now) {
  auto task = dispatch::from_agent(row.owner_agent_id, row.task_kind, dispatch::DispatchCategory::System,
                                   dispatch::AgentOriginKind::SelfTimer);
  task.source = dispatch::DispatchSource::Internal;
  task.lane = dispatch::DispatchLane::Agent;
  task.priority = row.priority;
  task.timestamp = now;
  task.sender_agent_id = row.owner_agent_id;
  if (const auto* agent = std::get_if<TargetAgent>(&row.target)) task.sender_agent_id = agent->agent_id;
  if (const auto* conv = std::get_if<TargetConversation>(&row.target)) task.conversation_id = conv->conversation_id;
  if (row.payload.is_null()) {
    task.data = bj::object{{"__schedule_id", row.id}};
  } else if (row.payload.is_object()) {
    bj::object data = row.payload.as_object();
    data["__schedule_id"] = row.id;
    if (auto it = data.find("__trace_id"); it != data.end()) {
      if (it->value().is_string()) task.trace_id = std::string(it->value().as_string());
      data.erase(it);
    }
    task.data = std::move(data);
  } else {
    task.data = row.payload;
  }
  task.trigger_meta = dispatch::TriggerMeta{row.id, spec_label(row.spec)};
  return task;
}

// ---------------------------------------------------------------- handle

boost::asio::awaitable<CmdResult> SchedulerHandle::send(SchedulerOp op, std::string_view verb) const {
  auto [tx, rx] = runtime::oneshot<CmdResult>();
  SchedulerCmd cmd{std::move(op), std::make_shared<runtime::OneShotSender<CmdResult>>(std::move(tx))};
  auto sending = runtime::with_timeout(kConfirmWait, cmds_.send(std::move(cmd)));
  const auto sent = co_await std::move(sending);
  if (!sent) {
    co_return std::unexpected(SchedulerError{SchedulerError::Kind::Timeout,
                                             fmt::format("scheduler: {} queue full", verb)});
  }
  if (!*sent) {
    co_return std::unexpected(SchedulerError{SchedulerError::Kind::Closed,
                                             fmt::format("scheduler: {} channel closed: channel closed", verb)});
  }
  doorbell_.try_send(0);
  auto waiting = runtime::with_timeout(kConfirmWait, rx.receive());
  auto answer = co_await std::move(waiting);
  if (!answer) {
    co_return std::unexpected(SchedulerError{
        SchedulerError::Kind::Timeout,
        fmt::format("scheduler: {} not confirmed within {}s", verb, kConfirmWait.count())});
  }
  if (!*answer) {
    co_return std::unexpected(SchedulerError{SchedulerError::Kind::Closed,
                                             fmt::format("scheduler: {} channel closed: channel closed", verb)});
  }
  co_return std::move(**answer);
}

boost::asio::awaitable<CmdResult> SchedulerHandle::register_schedule(AgentSchedule schedule) const {
  return send(CmdRegister{std::move(schedule)}, "register");
}
boost::asio::awaitable<CmdResult> SchedulerHandle::cancel_by_id(std::string id) const {
  return send(CmdCancelById{std::move(id)}, "cancel");
}
boost::asio::awaitable<CmdResult> SchedulerHandle::cancel_by_dedup(std::string owner, std::string key) const {
  return send(CmdCancelByDedup{std::move(owner), std::move(key)}, "cancel");
}
boost::asio::awaitable<CmdResult> SchedulerHandle::update_spec(std::string id, ScheduleSpec spec) const {
  return send(CmdUpdateSpec{std::move(id), std::move(spec)}, "update");
}
boost::asio::awaitable<CmdResult> SchedulerHandle::set_enabled(std::string id, bool enabled) const {
  return send(CmdSetEnabled{std::move(id), enabled}, "enable");
}

std::vector<AgentSchedule> SchedulerHandle::list_by_owner(const std::string& owner) const {
  auto conn = db_.get();
  return schedule::list_by_owner(*conn, owner).rows;
}

boost::asio::awaitable<bool> SchedulerHandle::wait_stopped(std::chrono::milliseconds limit) const {
  auto waiting = runtime::with_timeout(limit, stopped_.cancelled());
  co_return co_await std::move(waiting);
}

// ---------------------------------------------------------------- service

SchedulerService::SchedulerService(
    db::DbPool queue, std::function<std::optional<runtime::Channel<dispatch::DispatchTask>>()> intake,
    std::shared_ptr<ws::WsManager> hub, FireAllowed allowed)
    : queue_(std::move(queue)), intake_(std::move(intake)), hub_(std::move(hub)), allowed_(std::move(allowed)) {}

void SchedulerService::start(runtime::CancellationToken token) {
  std::lock_guard lock(mu_);
  if (token_) return;
  auto intake = intake_ ? intake_() : std::nullopt;
  if (!intake) {
    log()->error("AgentScheduler: no dispatch intake, scheduler not started");
    return;
  }
  token_ = token;
  runtime::Channel<SchedulerCmd> cmds(kCommandCapacity);
  runtime::Channel<int> doorbell(1);
  runtime::CancellationToken stopped;
  cmds_ = cmds;
  doorbell_ = doorbell;
  handle_.emplace(queue_, cmds, doorbell, stopped);
  auto loop = std::make_shared<SchedulerLoop>(queue_, *intake, cmds, doorbell, token.child(), stopped, hub_,
                                              allowed_);
  auto body = [](std::shared_ptr<SchedulerLoop> l) -> boost::asio::awaitable<void> { co_await l->run(); };
  tasks_->spawn(runtime::current_or_global().executor(), body(std::move(loop)), "agent scheduler");
}

boost::asio::awaitable<void> SchedulerService::stop() {
  std::optional<runtime::CancellationToken> token;
  std::optional<SchedulerHandle> handle;
  {
    std::lock_guard lock(mu_);
    token = token_;
    handle = std::move(handle_);
    handle_.reset();
    if (cmds_) cmds_->close();
    if (doorbell_) doorbell_->close();
  }
  if (token) token->cancel();
  if (!handle) co_return;
  const bool ended = co_await handle->wait_stopped(kStopBound);
  if (!ended) log()->warn("AgentScheduler: loop still running after stop");
  co_await tasks_->idle();
}

std::optional<SchedulerHandle> SchedulerService::handle() const {
  std::lock_guard lock(mu_);
  return handle_;
}

}  // namespace nolva::schedule
