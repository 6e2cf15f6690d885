#pragma once

// The embedding backfill: memories stored without a vector (written while no model was
// loaded, or whose vector went stale) get one, a batch at a time, identity by identity.
// Ids that fail in a run are not tried again in that run, and an identity whose batch
// stores nothing is left until the next run, so a failing model never spins.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "db/memories.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::memory::backfill {

inline constexpr std::size_t kBatch = 16;

// The body of stored content: what follows its "---" header block (all of it when none).
std::string body_of(std::string_view content);

// One identity's pending memories; returns how many got a vector. Blocking; stops between
// batches when `stopped` answers true.
std::size_t backfill_identity(db::memories::MemoryStore& store, const std::string& identity_id,
                              const std::function<bool()>& stopped);

// Every identity's pending memories, on the blocking pool, until done or `token` fires.
boost::asio::awaitable<void> run(std::shared_ptr<db::memories::MemoryStore> store,
                                 runtime::CancellationToken token);

}  // namespace nolva::memory::backfill
