#include "memory/dream/executor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>

#include "log/logging.hpp"
#include "memory/retrieval/model_call.hpp"
#include "memory/unicode.hpp"
#include "runtime/blocking.hpp"
#include "util/json_repair.hpp"
#include "util/text.hpp"

namespace nolva::memory::dream {

namespace bj = boost::json;
namespace mem = db::memories;

namespace {

auto log() { return logging::get("memory::dream::executor"); }

constexpr std::string_view kConsolidationInstruction = R"PROMPT(You are a memory consolidation agent. Your job is to analyze, deduplicate, merge, and prune a set of persistent memories.

You will receive the full text of all memories for an identity. Perform these 4 phases:

## Phase 1: ANALYZE
- Read every memory carefully.
- Identify: duplicate or near-duplicate memories, outdated information, memories that can be merged, memories that contradict each other.
- Note the memory IDs involved.

## Phase 2: PLAN
For each issue found, propose one of:
- **merge**: combine 2+ memories into one (keep the most complete version)
- **delete**: remove a memory (duplicate, outdated, or superseded)
- **update**: modify a memory's content (fix outdated info, add missing details)
- **keep**: no changes needed

## Phase 3: EXECUTE
Output a JSON object containing an operations array:

```json
{
  "status": "complete",
  "operations": [
    {
      "type": "merge",
      "source_ids": ["mem_xxx", "mem_yyy"],
      "merged": {
        "name": "合并后的名称",
        "description": "合并后的描述",
        "memory_type": "business",
        "body": "合并后的完整内容"
      }
    },
    {
      "type": "delete",
      "target_id": "mem_zzz",
      "reason": "duplicated by mem_xxx"
    },
    {
      "type": "update",
      "target_id": "mem_aaa",
      "updated": {
        "name": "更新后的名称",
        "description": "更新后的描述",
        "body": "更新后的内容"
      }
    }
  ],
  "summary": "Brief summary of what was consolidated",
  "warnings": []
}
```

## Phase 4: VERIFY
After generating operations, self-check:
- No memory is both merged and deleted
- No source_id appears in multiple merge operations
- All referenced IDs exist in the input
- Updated content preserves all important information from sources

## Rules:
- Prefer **merge** over **delete** when memories overlap but each has unique info.
- When memories contradict, keep the NEWER one (check dates).
- Business rules and preference memories are high-value — be conservative with deletions.
- User and feedback memories capture personality — preserve nuance.
- Return an empty operations array if no consolidation is needed.
- `status` must be `complete` or `failed`. Use `failed` only when the input cannot be safely evaluated, and explain why in `warnings`.
- Output ONLY the JSON object, no markdown code fences, no extra text.)PROMPT";

constexpr std::string_view kParseError = "Failed to parse Dream consolidation response";

std::optional<std::string> text_member(const bj::object& o, std::string_view key, bool required,
                                       bool& bad) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) {
    if (required) bad = true;
    return std::nullopt;
  }
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::optional<ConsolidationResponse> response_from(const bj::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* ops = o->if_contains("operations");
  if (ops == nullptr || !ops->is_array()) return std::nullopt;
  ConsolidationResponse r;
  bool bad = false;
  if (o->contains("summary")) r.summary = text_member(*o, "summary", false, bad);
  for (const auto& item : ops->as_array()) {
    const auto* op = item.if_object();
    if (op == nullptr) return std::nullopt;
    const auto type = text_member(*op, "type", true, bad);
    if (bad) return std::nullopt;
    ConsolidationOp c;
    if (*type == "merge") {
      c.kind = ConsolidationOp::Kind::Merge;
      const auto* ids = op->if_contains("source_ids");
      const auto* merged = op->if_contains("merged");
      if (ids == nullptr || !ids->is_array() || merged == nullptr || !merged->is_object()) {
        return std::nullopt;
      }
      for (const auto& id : ids->as_array()) {
        if (!id.is_string()) return std::nullopt;
        c.source_ids.emplace_back(id.as_string());
      }
      const auto& m = merged->as_object();
      c.merged.name = text_member(m, "name", true, bad).value_or("");
      c.merged.description = text_member(m, "description", true, bad).value_or("");
      c.merged.memory_type = text_member(m, "memory_type", true, bad).value_or("");
      c.merged.body = text_member(m, "body", true, bad).value_or("");
    } else if (*type == "delete" || *type == "update") {
      c.kind = *type == "delete" ? ConsolidationOp::Kind::Delete : ConsolidationOp::Kind::Update;
      c.target_id = text_member(*op, "target_id", true, bad).value_or("");
      if (c.kind == ConsolidationOp::Kind::Update) {
        const auto* updated = op->if_contains("updated");
        if (updated == nullptr || !updated->is_object()) return std::nullopt;
        const auto& u = updated->as_object();
        c.updated.name = text_member(u, "name", false, bad).value_or("");
        c.updated.description = text_member(u, "description", false, bad).value_or("");
        c.updated.body = text_member(u, "body", false, bad).value_or("");
      }
    } else {
      return std::nullopt;
    }
    if (bad) return std::nullopt;
    r.operations.push_back(std::move(c));
  }
  if (bad) return std::nullopt;
  return r;
}

std::string render_memory(const mem::Memory& m) {
  return fmt::format(
      "### Memory ID: {}\n- Type: {}\n- Name: {}\n- Description: {}\n- Created: {}\n- Updated: "
      "{}\n- Access count: {}\n\n{}\n",
      m.id, m.memory_type, m.name, m.description, m.created_at, m.updated_at, m.access_count,
      m.content);
}

std::string last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = util::char_count(s);
  if (total <= n) return std::string(s);
  std::size_t to_skip = total - n;
  std::size_t i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (to_skip == 0) break;
      --to_skip;
    }
    ++i;
  }
  return std::string(s.substr(i));
}

// Closes a failed run's log row as failed; a failure to do so is only logged.
boost::asio::awaitable<void> close_failed(std::shared_ptr<mem::MemoryStore> store,
                                          std::string log_id, int64_t input_count, int64_t ms,
                                          std::string error) {
  try {
    co_await runtime::blocking([&] {
      store->complete_consolidation_log(log_id, 0, 0, input_count, ms, "failed", error);
      return true;
    });
  } catch (const std::exception& e) {
    log()->warn("Dream log row could not be closed log_id={} error={}", log_id, e.what());
  }
}

boost::asio::awaitable<std::expected<DreamResult, std::string>> fail_run(
    std::shared_ptr<mem::MemoryStore> store, std::string log_id, std::size_t input_count,
    int64_t ms, std::string error) {
  auto close = close_failed(store, log_id, static_cast<int64_t>(input_count), ms, error);
  co_await std::move(close);
  co_return std::unexpected(std::move(error));
}

}  // namespace

std::string format_memories_for_llm(const std::vector<mem::Memory>& memories) {
  std::vector<std::string> parts;
  parts.reserve(memories.size());
  for (const auto& m : memories) parts.push_back(render_memory(m));
  return fmt::format("{}", fmt::join(parts, "\n---\n\n"));
}

std::string build_consolidation_input(std::string_view memory_section, std::string_view identity) {
  return fmt::format("## Identity: {}\n\n## All Memories\n\n{}", identity, memory_section);
}

std::size_t memories_within_budget(const std::vector<mem::Memory>& memories, std::size_t budget) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    used += util::char_count(render_memory(memories[i])) + (i == 0 ? 0 : 6);
    if (used > budget) return i == 0 ? 1 : i;
  }
  return memories.size();
}

std::expected<ConsolidationResponse, std::string> parse_consolidation_response(
    std::string_view reply) {
  if (auto v = util::extract_value(reply, util::JsonShape::Any)) {
    if (auto r = response_from(*v)) return std::move(*r);
  }
  const auto text = unicode::trim(reply);
  if (auto v = retrieval::strict_json(text)) {
    if (auto r = response_from(*v)) return std::move(*r);
  }
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    if (auto v = retrieval::strict_json(text.substr(open, close - open + 1))) {
      if (auto r = response_from(*v)) return std::move(*r);
    }
  }
  return std::unexpected(std::string(kParseError));
}

std::expected<DreamResult, std::string> DreamExecutor::apply_operations(
    const std::string& identity_id, const std::vector<ConsolidationOp>& ops,
    const std::vector<mem::Memory>& sent) {
  std::map<std::string, std::string> types;  // known id → stored type
  for (const auto& m : sent) types.emplace(m.id, m.memory_type);
  std::set<std::string> alive;
  for (const auto& m : sent) alive.insert(m.id);

  enum class Count { None, Merge, Delete, Update };
  std::vector<mem::MemoryWrite> writes;
  std::vector<Count> counts;  // per write: what it counts as when it changes a row
  DreamResult result;
  for (const auto& op : ops) {
    switch (op.kind) {
      case ConsolidationOp::Kind::Delete: {
        if (!types.contains(op.target_id)) {
          log()->warn("Skipping delete — ID not found target_id={}", op.target_id);
          break;
        }
        writes.push_back({mem::MemoryWrite::Kind::Remove, {}, op.target_id, {}});
        counts.push_back(Count::None);
        alive.erase(op.target_id);
        ++result.deleted;  // also when an earlier operation already removed it
        break;
      }
      case ConsolidationOp::Kind::Update: {
        const auto type = types.find(op.target_id);
        if (type == types.end()) {
          log()->warn("Skipping update — ID not found target_id={}", op.target_id);
          break;
        }
        if (!alive.contains(op.target_id)) break;  // removed earlier in this answer
        mem::NewMemory m;
        m.name = op.updated.name;
        m.description = op.updated.description;
        m.body = op.updated.body;
        writes.push_back({mem::MemoryWrite::Kind::Update, std::move(m), op.target_id, type->second});
        counts.push_back(Count::Update);
        break;
      }
      case ConsolidationOp::Kind::Merge: {
        bool all_known = true;
        for (const auto& id : op.source_ids) all_known = all_known && types.contains(id);
        if (!all_known) {
          log()->warn("Skipping merge — some IDs not found source_ids={}", op.source_ids);
          break;
        }
        mem::NewMemory m;
        m.identity_id = identity_id;
        m.name = op.merged.name;
        m.description = op.merged.description;
        m.body = op.merged.body;
        m.memory_type = mem::memory_type_from_str(op.merged.memory_type);
        writes.push_back({mem::MemoryWrite::Kind::Insert, std::move(m), {}, {}});
        counts.push_back(Count::Merge);
        for (const auto& id : op.source_ids) {
          writes.push_back({mem::MemoryWrite::Kind::Remove, {}, id, {}});
          counts.push_back(Count::None);
          alive.erase(id);
        }
        break;
      }
    }
  }
  std::vector<bool> changed;
  try {
    changed = store_->write_batch(identity_id, writes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (!changed[i]) continue;
    if (counts[i] == Count::Merge) ++result.merged;
    if (counts[i] == Count::Update) ++result.updated;
  }
  return result;
}

boost::asio::awaitable<std::expected<DreamResult, std::string>> DreamExecutor::run_consolidation(
    std::string identity_id, Progress progress) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  progress("正在分析记忆，识别重复和过时信息...");
  auto store = store_;
  std::vector<mem::Memory> memories;
  try {
    memories = co_await runtime::blocking([&] { return store->list_all_for_identity(identity_id); });
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("Failed to list memories"));
  }
  if (memories.empty()) {
    try {
      co_await runtime::blocking([&] {
        store->release_lock(identity_id);
        return true;
      });
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
    progress("记忆状态良好，无需整理。");
    co_return DreamResult{};
  }
  const std::size_t keep = memories_within_budget(memories, kInputCharBudget);
  if (keep < memories.size()) {
    log()->info("Dream input cut to the character budget identity_id={} sent={} total={}",
                identity_id, keep, memories.size());
    memories.resize(keep);
  }
  std::string log_id;
  try {
    log_id = co_await runtime::blocking([&] {
      return store->begin_consolidation_log(identity_id, static_cast<int64_t>(memories.size()));
    });
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("Failed to create consolidation log entry"));
  }
  // From here on a failure closes the log row as failed.
  std::string snapshot_id;
  try {
    snapshot_id =
        co_await runtime::blocking([&] { return store->create_snapshot(identity_id, log_id); });
  } catch (const std::exception&) {
    snapshot_id.clear();
  }
  if (snapshot_id.empty()) {
    auto failed = fail_run(store, log_id, memories.size(), elapsed_ms(), "Failed to create pre-dream snapshot");
    co_return co_await std::move(failed);
  }
  std::string input = build_consolidation_input(format_memories_for_llm(memories), identity_id);
  progress("正在规划整理操作...");
  if (!model_) {
    auto failed = fail_run(store, log_id, memories.size(), elapsed_ms(), "Dream LLM call failed: no model is configured");
    co_return co_await std::move(failed);
  }
  std::vector<llm::types::Message> messages;
  messages.push_back(llm::types::Message::system(std::string(kConsolidationInstruction)));
  messages.push_back(llm::types::Message::user(std::move(input)));
  llm::types::InferenceConfig config;
  config.temperature = 0.0f;
  config.max_tokens = 4096;
  auto call = model_->send("Assist", messages, config);
  auto reply = co_await std::move(call);
  if (!reply) {
    auto failed = fail_run(store, log_id, memories.size(), elapsed_ms(), fmt::format("Dream LLM call failed: {}", reply.error().what()));
    co_return co_await std::move(failed);
  }
  auto parsed = parse_consolidation_response(reply->content);
  if (!parsed) {
    log()->warn(
        "Dream consolidation parse failed — raw response captured error={} response_chars={} "
        "response_preview={} response_tail={}",
        parsed.error(), util::char_count(reply->content),
        unicode::first_chars(reply->content, 400), last_chars(reply->content, 120));
    auto failed = fail_run(store, log_id, memories.size(), elapsed_ms(), parsed.error());
    co_return co_await std::move(failed);
  }
  DreamResult result;
  result.snapshot_id = snapshot_id;
  if (parsed->operations.empty()) {
    const auto ms = elapsed_ms();
    try {
      co_await runtime::blocking([&] {
        store->complete_consolidation_log(log_id, 0, 0, static_cast<int64_t>(memories.size()), ms,
                                          "completed", std::nullopt);
        return true;
      });
    } catch (const std::exception&) {
    }
    progress("记忆状态良好，无需整理。");
    co_return result;
  }
  progress("正在执行记忆整理...");
  auto applied = co_await runtime::blocking(
      [&] { return apply_operations(identity_id, parsed->operations, memories); });
  if (!applied) {
    auto failed = fail_run(store, log_id, memories.size(), elapsed_ms(), applied.error());
    co_return co_await std::move(failed);
  }
  result.merged = applied->merged;
  result.deleted = applied->deleted;
  result.updated = applied->updated;
  const auto ms = elapsed_ms();
  try {
    co_await runtime::blocking([&] {
      int64_t output = 0;
      try {
        output = store->count_by_identity(identity_id);
      } catch (const std::exception&) {
      }
      store->complete_consolidation_log(log_id, static_cast<int64_t>(result.merged),
                                        static_cast<int64_t>(result.deleted), output, ms,
                                        "completed", std::nullopt);
      return true;
    });
  } catch (const std::exception&) {
  }
  co_return result;
}

boost::asio::awaitable<std::optional<DreamResult>> DreamExecutor::try_auto_dream(
    std::string identity_id, Progress progress) {
  if (!progress) progress = [](const std::string&) {};
  auto store = store_;
  auto gate = gate_;
  const auto checked = co_await runtime::blocking([&] {
    std::optional<int64_t> prior;
    try {
      prior = store->read_last_consolidated_at(identity_id);
    } catch (const std::exception&) {
    }
    const int64_t since = prior.value_or(0);
    const auto sessions = static_cast<std::size_t>(
        std::max<int64_t>(0, store->count_sessions_since(identity_id, since)));
    return std::pair{since, gate->check(*store, identity_id, sessions)};
  });
  const auto& [prior, gate_result] = checked;
  if (!gate_result.open()) {
    log()->debug("Dream gate closed identity_id={} gate_result={}", identity_id,
                 describe(gate_result));
    co_return std::nullopt;
  }
  auto run = run_consolidation(identity_id, progress);
  auto outcome = co_await std::move(run);
  if (outcome) {
    progress("记忆整理完成。");
    log()->info("Dream consolidation complete identity_id={} merged={} deleted={} updated={}",
                identity_id, outcome->merged, outcome->deleted, outcome->updated);
    co_return std::move(*outcome);
  }
  log()->error("Dream consolidation failed identity_id={} error={}", identity_id, outcome.error());
  progress("记忆整理失败，已回滚。");
  const int64_t earlier = prior;
  try {
    co_await runtime::blocking([&] {
      store->rollback_lock(identity_id, earlier);
      return true;
    });
  } catch (const std::exception&) {
  }
  gate->back_off(identity_id);
  co_return std::nullopt;
}

}  // namespace nolva::memory::dream
