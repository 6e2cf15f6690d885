#include "observability/writer.hpp"

#include <condition_variable>
#include <deque>

#include "log/logging.hpp"

namespace nolva::observability {
namespace {

auto log() { return logging::get("observability::worker"); }

// Writer threads still running, process-wide.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};
Running& running() {
  static Running r;
  return r;
}

}  // namespace

BatchWrite pool_batch_write(db::DbPool business) {
  return [pool = std::move(business)](std::span<const AgentCallRecord> records) {
    auto conn = pool.get();
    db::agent_call_log::insert_many(*conn, records);
  };
}

struct CallLogWriter::Core {
  std::string account_id;
  BatchWrite write;
  WriterOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<AgentCallRecord> queue;
  bool cancelled = false;
  bool closed = false;
  bool stopped = false;
  std::size_t dropped = 0;

  void stop(bool cancel) {
    {
      std::lock_guard lock(mu);
      (cancel ? cancelled : closed) = true;
    }
    cv.notify_one();
  }
  void run();
  void flush(std::vector<AgentCallRecord>& batch);
};

std::shared_ptr<CallLogWriter> CallLogWriter::start(std::string account_id, BatchWrite write,
                                                    const runtime::CancellationToken& token,
                                                    WriterOptions options) {
  auto core = std::make_shared<Core>();
  core->account_id = account_id;
  core->write = std::move(write);
  core->options = options;
  std::shared_ptr<CallLogWriter> w(new CallLogWriter(std::move(account_id), core));
  {
    std::lock_guard lock(running().mu);
    ++running().count;
  }
  w->thread_ = std::thread([core] {
    core->run();
    auto& r = running();
    std::lock_guard lock(r.mu);
    --r.count;
    r.cv.notify_all();
  });
  w->token_ = token;
  w->on_cancel_ = w->token_.on_cancel([core] { core->stop(true); });
  return w;
}

CallLogWriter::CallLogWriter(std::string account_id, std::shared_ptr<Core> core)
    : account_id_(std::move(account_id)), core_(std::move(core)) {}

CallLogWriter::~CallLogWriter() {
  core_->stop(true);
  std::call_once(join_once_, [this] {
    if (thread_.joinable()) thread_.detach();
  });
}

CallLogWriter::Offer CallLogWriter::offer(AgentCallRecord record) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.stopped || c.cancelled || c.closed) return Offer::Closed;
    if (c.queue.size() >= c.options.queue_capacity) {
      // Logged on the first refusal and then once per thousand, so a stuck database
      // cannot flood the log.
      if (c.dropped++ % 1000 == 0) {
        log()->warn("agent_call_log queue full; dropping record account={} dropped={}", account_id_,
                    c.dropped);
      }
      return Offer::Full;
    }
    c.queue.push_back(std::move(record));
  }
  c.cv.notify_one();
  return Offer::Accepted;
}

void CallLogWriter::cancel() { core_->stop(true); }

void CallLogWriter::close() { core_->stop(false); }

void CallLogWriter::join() {
  std::call_once(join_once_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

bool CallLogWriter::wait_all_stopped(std::chrono::milliseconds bound) {
  auto& r = running();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, bound, [&] { return r.count == 0; });
}

std::size_t CallLogWriter::dropped() const {
  std::lock_guard lock(core_->mu);
  return core_->dropped;
}

void CallLogWriter::Core::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<AgentCallRecord> batch;
  batch.reserve(options.batch_size);
  auto last_flush = Clock::now();
  std::unique_lock lock(mu);
  // Moves queued records into the batch, writing each batch that fills up.
  auto take_queued = [&] {
    while (!queue.empty()) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
      if (batch.size() >= options.batch_size) {
        lock.unlock();
        flush(batch);
        lock.lock();
        last_flush = Clock::now();
      }
    }
  };
  for (;;) {
    if (cancelled || closed) {
      const bool was_cancelled = cancelled;
      take_queued();
      stopped = true;
      lock.unlock();
      flush(batch);
      if (was_cancelled) {
        log()->info("agent_call_log sink shutting down");
      } else {
        log()->info("agent_call_log sink: channel closed, exiting");
      }
      return;
    }
    take_queued();
    if (cancelled || closed) continue;
    const auto deadline = last_flush + options.flush_interval;
    if (Clock::now() >= deadline) {
      lock.unlock();
      flush(batch);
      lock.lock();
      last_flush = Clock::now();
      continue;
    }
    cv.wait_until(lock, deadline, [&] { return cancelled || closed || !queue.empty(); });
  }
}

void CallLogWriter::Core::flush(std::vector<AgentCallRecord>& batch) {
  if (batch.empty()) return;
  // One retry covers a passing failure (a busy file, a pool momentarily exhausted);
  // a batch that fails twice is dropped so that one bad batch cannot stall the log.
  for (int attempt = 1;; ++attempt) {
    try {
      write(batch);
      log()->debug("agent_call_log flushed count={}", batch.size());
      break;
    } catch (const std::exception& e) {
      if (attempt == 1) {
        log()->debug("agent_call_log flush failed; retrying once count={} error={}", batch.size(),
                     e.what());
        std::this_thread::sleep_for(options.retry_delay);
        continue;
      }
      log()->warn("agent_call_log flush failed; dropping batch count={} error={}", batch.size(),
                  e.what());
      break;
    }
  }
  batch.clear();
}

}  // namespace nolva::observability
