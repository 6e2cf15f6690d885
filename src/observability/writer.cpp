#include "observability/writer.hpp"

#include "boot/logging.hpp"

namespace nolva::observability {
namespace {

auto log() { return boot::logging::get("observability::worker"); }

}  // namespace

BatchWrite pool_batch_write(db::DbPool business) {
  return [pool = std::move(business)](std::span<const AgentCallRecord> records) {
    auto conn = pool.get();
    db::agent_call_log::insert_many(*conn, records);
  };
}

std::shared_ptr<CallLogWriter> CallLogWriter::start(std::string account_id, BatchWrite write,
                                                    WriterOptions options) {
  std::shared_ptr<CallLogWriter> w(
      new CallLogWriter(std::move(account_id), std::move(write), options));
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

CallLogWriter::CallLogWriter(std::string account_id, BatchWrite write, WriterOptions options)
    : account_id_(std::move(account_id)), write_(std::move(write)), options_(options) {}

CallLogWriter::~CallLogWriter() {
  cancel();
  join();
}

CallLogWriter::Offer CallLogWriter::offer(AgentCallRecord record) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || cancelled_ || closed_) return Offer::Closed;
    if (queue_.size() >= options_.queue_capacity) {
      // Logged on the first refusal and then once per thousand, so a stuck database
      // cannot flood the log.
      if (dropped_++ % 1000 == 0) {
        log()->warn("agent_call_log queue full; dropping record account={} dropped={}", account_id_,
                    dropped_);
      }
      return Offer::Full;
    }
    queue_.push_back(std::move(record));
  }
  cv_.notify_one();
  return Offer::Accepted;
}

void CallLogWriter::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_one();
}

void CallLogWriter::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_one();
}

void CallLogWriter::join() {
  std::call_once(join_once_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

std::size_t CallLogWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void CallLogWriter::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<AgentCallRecord> batch;
  batch.reserve(options_.batch_size);
  auto last_flush = Clock::now();
  std::unique_lock lock(mu_);
  // Moves queued records into the batch, writing each batch that fills up.
  auto take_queued = [&] {
    while (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (batch.size() >= options_.batch_size) {
        lock.unlock();
        flush(batch);
        lock.lock();
        last_flush = Clock::now();
      }
    }
  };
  for (;;) {
    if (cancelled_ || closed_) {
      const bool cancelled = cancelled_;
      take_queued();
      stopped_ = true;
      lock.unlock();
      flush(batch);
      if (cancelled) {
        log()->info("agent_call_log sink shutting down");
      } else {
        log()->info("agent_call_log sink: channel closed, exiting");
      }
      return;
    }
    take_queued();
    if (cancelled_ || closed_) continue;
    const auto deadline = last_flush + options_.flush_interval;
    if (Clock::now() >= deadline) {
      lock.unlock();
      flush(batch);
      lock.lock();
      last_flush = Clock::now();
      continue;
    }
    cv_.wait_until(lock, deadline, [&] { return cancelled_ || closed_ || !queue_.empty(); });
  }
}

void CallLogWriter::flush(std::vector<AgentCallRecord>& batch) {
  if (batch.empty()) return;
  // One retry covers a passing failure (a busy file, a pool momentarily exhausted);
  // a batch that fails twice is dropped so that one bad batch cannot stall the log.
  for (int attempt = 1;; ++attempt) {
    try {
      write_(batch);
      log()->debug("agent_call_log flushed count={}", batch.size());
      break;
    } catch (const std::exception& e) {
      if (attempt == 1) {
        log()->debug("agent_call_log flush failed; retrying once count={} error={}", batch.size(),
                     e.what());
        std::this_thread::sleep_for(options_.retry_delay);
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
