#include "memory/dream/scheduler.hpp"

#include <boost/asio/post.hpp>

#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace nolva::memory::dream {

namespace {

auto log() { return logging::get("memory::dream::scheduler"); }

}  // namespace

AutoDreamScheduler::AutoDreamScheduler(std::shared_ptr<DreamExecutor> executor,
                                       runtime::CancellationToken token, runtime::TaskGroup tasks,
                                       ChatProbe probe, SchedulerTiming timing,
                                       runtime::Clock& clock)
    : executor_(std::move(executor)),
      token_(std::move(token)),
      tasks_(std::move(tasks)),
      probe_(std::move(probe)),
      timing_(timing),
      clock_(clock),
      strand_(boost::asio::make_strand(runtime::current_or_global().executor())),
      signal_rx_(signal_.subscribe()) {}

void AutoDreamScheduler::notify(std::string identity_id) {
  if (token_.is_cancelled()) return;
  boost::asio::post(strand_, [self = shared_from_this(), id = std::move(identity_id)]() mutable {
    if (!self->started_) {
      self->started_ = true;
      self->tasks_.spawn(self->strand_, self->run_worker(), "memory_dream_worker");
    }
    if (self->pending_.insert(id).second) {
      log()->trace("autoDream pending → enqueued identity_id={}", id);
    } else {
      log()->trace("autoDream pending → already queued (dedup), refreshing debounce only "
                   "identity_id={}",
                   id);
    }
    self->signal_.modify([](std::uint64_t& n) { ++n; });
  });
}

boost::asio::awaitable<bool> AutoDreamScheduler::wait_signal(runtime::Clock::time_point deadline) {
  if (signal_rx_.has_changed()) {
    signal_rx_.borrow_and_update();
    co_return true;
  }
  auto changed = signal_rx_.changed();
  auto sleep = clock_.sleep_until(deadline);
  auto race = runtime::first_of(std::move(changed), std::move(sleep));
  auto raced = co_await std::move(race);
  if (raced) {
    signal_rx_.borrow_and_update();
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> AutoDreamScheduler::wait_signal() {
  if (signal_rx_.has_changed()) {
    signal_rx_.borrow_and_update();
    co_return;
  }
  auto changed = signal_rx_.changed();
  co_await std::move(changed);
  signal_rx_.borrow_and_update();
}

boost::asio::awaitable<void> AutoDreamScheduler::run_worker() {
  auto self = shared_from_this();
  log()->info("AutoDreamScheduler worker started debounce_secs={} active_recheck_secs={}",
              std::chrono::duration_cast<std::chrono::seconds>(timing_.debounce).count(),
              std::chrono::duration_cast<std::chrono::seconds>(timing_.active_recheck).count());
  auto loop = [](std::shared_ptr<AutoDreamScheduler> s) -> boost::asio::awaitable<void> {
    for (;;) {
      auto wait = s->wait_signal();
      co_await std::move(wait);
      while (!s->pending_.empty()) {
        auto deadline = s->clock_.now() + s->timing_.debounce;
        for (;;) {
          auto debounce = s->wait_signal(deadline);
          const bool renewed = co_await std::move(debounce);
          if (!renewed) break;
          deadline = s->clock_.now() + s->timing_.debounce;
          log()->trace("autoDream: debounce timer reset by new notify");
        }
        while (s->probe_ && s->probe_()) {
          log()->debug("autoDream: chat currently active, postponing");
          auto recheck = s->wait_signal(s->clock_.now() + s->timing_.active_recheck);
          co_await std::move(recheck);
        }
        if (s->pending_.empty()) break;
        const std::string identity = *s->pending_.begin();
        s->pending_.erase(s->pending_.begin());
        std::optional<DreamResult> result;
        try {
          auto dream = s->executor_->try_auto_dream(identity);
          result = co_await std::move(dream);
        } catch (const std::exception& e) {
          log()->warn("autoDream blocking task join failed identity_id={} error={}", identity,
                      e.what());
        }
        if (result) {
          log()->info("autoDream completed (background) identity_id={} merged={} deleted={} "
                      "updated={}",
                      identity, result->merged, result->deleted, result->updated);
        } else {
          log()->debug("autoDream gates closed (background) identity_id={}", identity);
        }
        s->attempts_.modify([](std::size_t& n) { ++n; });
      }
    }
  };
  auto work = loop(self);
  auto bounded = runtime::run_until_cancelled(token_, std::move(work));
  co_await std::move(bounded);
}

}  // namespace nolva::memory::dream
