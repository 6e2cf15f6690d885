#pragma once

// The per-account writer of call records: a bounded queue in front of one thread that
// stores the records in the account's business database in batches, so that a model or
// tool call never waits for the database.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "db/call_log.hpp"
#include "db/pool.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::observability {

using db::agent_call_log::AgentCallRecord;

struct WriterOptions {
  // A batch is written when it holds this many records…
  std::size_t batch_size = 100;
  // …or when this long has passed since the last write (measured from the write, not
  // from the record's arrival).
  std::chrono::milliseconds flush_interval{1000};
  // Records waiting beyond this are refused (and counted) instead of growing memory
  // without bound while the database is slow.
  std::size_t queue_capacity = 10'000;
  // Pause before the one retry of a failed batch.
  std::chrono::milliseconds retry_delay{200};
};

// Stores one batch, all or nothing; throws on failure.
using BatchWrite = std::function<void(std::span<const AgentCallRecord>)>;

// Batches go through a pooled connection of `business` (db::agent_call_log::insert_many).
BatchWrite pool_batch_write(db::DbPool business);

// Thread-safety: every member may be called from any thread. Dropping the last handle
// cancels the writer without waiting for it: the thread writes what was accepted and
// ends on its own, so no caller (an io thread, say) ever blocks on a database write.
class CallLogWriter {
 public:
  enum class Offer { Accepted, Full, Closed };

  // Starts the writer thread of `account_id`. Cancelling `token` (a child of the
  // account's token) stops it as cancel() does.
  static std::shared_ptr<CallLogWriter> start(std::string account_id, BatchWrite write,
                                              const runtime::CancellationToken& token,
                                              WriterOptions options = {});
  ~CallLogWriter();
  CallLogWriter(const CallLogWriter&) = delete;
  CallLogWriter& operator=(const CallLogWriter&) = delete;

  // Queues a record without waiting. Closed once the writer has stopped.
  Offer offer(AgentCallRecord record);

  // Stops taking records, writes what is queued, logs "agent_call_log sink shutting
  // down" and ends the thread. Returns at once; join() waits.
  void cancel();
  // As when every sender is gone: writes what is queued, logs "agent_call_log sink:
  // channel closed, exiting", ends.
  void close();
  // Waits for the thread to end (after cancel() or close()).
  void join();

  const std::string& account_id() const { return account_id_; }
  // Records refused because the queue was full.
  std::size_t dropped() const;

  // Waits until every writer thread of the process has ended, at most `bound`; false
  // when some still runs. For the end of the process (after the accounts were torn
  // down) and for tests, so that no thread outlives what it writes to.
  static bool wait_all_stopped(std::chrono::milliseconds bound = std::chrono::seconds(30));

  struct Core;

 private:
  CallLogWriter(std::string account_id, std::shared_ptr<Core> core);

  const std::string account_id_;
  // Shared with the thread, which keeps it alive until it has drained.
  std::shared_ptr<Core> core_;
  std::once_flag join_once_;
  std::thread thread_;
  // Held so that a child token made for this writer lives as long as it does.
  runtime::CancellationToken token_;
  runtime::CancellationRegistration on_cancel_;
};

}  // namespace nolva::observability
