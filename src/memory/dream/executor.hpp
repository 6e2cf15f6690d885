#pragma once

// Consolidates one identity's memories in a single model call: the memories (newest
// first, bounded by a character budget) go out with a fixed instruction, the answer's
// merge, update and delete operations come back and are applied in one transaction.
// Around it: a log row per run (closed "completed" or "failed"), a snapshot of every
// memory before anything changes, and the identity's consolidation lock, whose time marks
// the last consolidation. A failed run restores the lock's earlier time and keeps the
// identity from trying again for at least an hour.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/run/model.hpp"
#include "db/memories.hpp"
#include "memory/dream/gate.hpp"

namespace nolva::memory::dream {

// The memories sent to the model stop before this many characters of memory section.
inline constexpr std::size_t kInputCharBudget = 60'000;

struct DreamResult {
  std::string snapshot_id;
  std::size_t merged = 0;
  std::size_t deleted = 0;
  std::size_t updated = 0;
};

struct MergedMemory {
  std::string name, description, memory_type, body;
};
struct UpdatedMemory {
  std::string name, description, body;
};
struct ConsolidationOp {
  enum class Kind { Merge, Delete, Update } kind = Kind::Delete;
  std::vector<std::string> source_ids;  // merge
  MergedMemory merged;                  // merge
  std::string target_id;                // delete, update
  UpdatedMemory updated;                // update
};
struct ConsolidationResponse {
  std::vector<ConsolidationOp> operations;
  std::optional<std::string> summary;
};

using Progress = std::function<void(const std::string&)>;

std::string format_memories_for_llm(const std::vector<db::memories::Memory>& memories);
std::string build_consolidation_input(std::string_view memory_section, std::string_view identity);
std::expected<ConsolidationResponse, std::string> parse_consolidation_response(
    std::string_view reply);
// The longest prefix of `memories` whose memory section stays within `budget` characters
// (at least one memory when there is any).
std::size_t memories_within_budget(const std::vector<db::memories::Memory>& memories,
                                   std::size_t budget);

class DreamExecutor {
 public:
  DreamExecutor(std::shared_ptr<db::memories::MemoryStore> store,
                std::shared_ptr<agent::runner::TurnModel> model,
                std::shared_ptr<DreamGate> gate = std::make_shared<DreamGate>())
      : store_(std::move(store)), model_(std::move(model)), gate_(std::move(gate)) {}

  // A result when a consolidation completed; nothing when the gate stayed closed or the
  // run failed. Never fails.
  boost::asio::awaitable<std::optional<DreamResult>> try_auto_dream(std::string identity_id,
                                                                    Progress progress = {});
  // Only after the gate opened (the lock is held).
  boost::asio::awaitable<std::expected<DreamResult, std::string>> run_consolidation(
      std::string identity_id, Progress progress);
  // The counts, or the store's error (nothing is applied then).
  std::expected<DreamResult, std::string> apply_operations(const std::string& identity_id,
                                                           const std::vector<ConsolidationOp>& ops,
                                                           const std::vector<db::memories::Memory>& sent);

  DreamGate& gate() { return *gate_; }

 private:
  std::shared_ptr<db::memories::MemoryStore> store_;
  std::shared_ptr<agent::runner::TurnModel> model_;
  std::shared_ptr<DreamGate> gate_;
};

}  // namespace nolva::memory::dream
