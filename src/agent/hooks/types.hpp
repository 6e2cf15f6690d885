#pragma once

// Hooks: small pluggable behaviour around an agent's work — after each completed turn
// (per-turn), before and after a dispatched task (pre-task / post-task, awaited or in
// the background) and before every tool call (pre-tool). This header holds the seven
// interfaces, the contexts each kind receives, the outcome a hook returns and the
// services every hook can reach.
//
// Thread-safety: hook objects and HookServices are shared by every run of the account
// and called from any task, so implementations are stateless or hold only shared,
// thread-safe handles. Hooks never report errors of their own: every internal failure
// becomes an outcome.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/approval_mode.hpp"
#include "runtime/cancellation.hpp"
#include "agent/message.hpp"
#include "agent/types.hpp"
#include "db/pool.hpp"
#include "llm/types.hpp"
#include "util/json_record.hpp"

// Services of subsystems that hooks reach through shared handles only.
namespace nolva::llm::service {
class LlmService;
}
namespace nolva::llm {
class EmbeddingProvider;
}
namespace nolva::db::memories {
class MemoryStore;
}
namespace nolva::db::site_map {
class SiteMapStore;
}
namespace nolva::agent::runner {
struct CacheSafeParams;
}
namespace nolva::agent::tools::approval {
class ApprovalHub;
class ApprovalWaiters;
}  // namespace nolva::agent::tools::approval

namespace nolva::agent::hooks {

struct HookOutcome {
  enum class Kind : std::uint8_t { Ok, Warn, Abort };
  Kind kind = Kind::Ok;
  std::string text;  // the warning or the abort reason

  static HookOutcome ok() { return {}; }
  static HookOutcome warn(std::string message) { return {Kind::Warn, std::move(message)}; }
  static HookOutcome abort(std::string reason) { return {Kind::Abort, std::move(reason)}; }
  bool operator==(const HookOutcome&) const = default;
};

// How a dispatched run ended, as post-task hooks see it.
struct TaskRunOutcome {
  enum class Kind : std::uint8_t { Ok, Failed, Cancelled, TurnLimitReached, Timeout };
  Kind kind = Kind::Ok;
  std::string error;  // Failed only

  // "ok", "failed", "cancelled", "turn_limit", "timeout"
  std::string_view label() const;
  bool operator==(const TaskRunOutcome&) const = default;
};

// A run's result (its final text, or the display text of its error) as an outcome:
// the error text is searched case-sensitively for "cancelled", then "timeout" / "timed
// out", then "turn limit" / "max_turns"; anything else is Failed with the whole text.
TaskRunOutcome outcome_from_run_result(const std::expected<std::string, std::string>& result);

// Any JSON value, read and written as it is.
struct AnyJsonCodec {
  static std::string expecting() { return "any value"; }
  static void read(const boost::json::value& v, boost::json::value& out, util::json::Reader&) {
    out = v;
  }
  static boost::json::value write(const boost::json::value& v, util::json::Writer&) { return v; }
};

// One entry of an agent definition's `hooks` list.
struct HookBinding {
  std::string name;
  boost::json::value config;  // null when absent

  bool operator==(const HookBinding&) const = default;

  static constexpr std::string_view kRecordName = "HookBinding";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&HookBinding::name>("name").required(),
                      field<&HookBinding::config, AnyJsonCodec>("config")};
  }
};

// What the turn-zero memory recall gives a run: the text of its memory block and the
// memory ids it shows.
struct RecalledMemories {
  std::string block;
  std::vector<std::string> surfaced_ids;
};
// The turn-zero recall of a top-level run: identity, the user's message, the conversation
// before it and the ids the run has already shown; nothing when there is nothing to show.
// Never fails.
using MemoryRecall = std::function<boost::asio::awaitable<std::optional<RecalledMemories>>(
    std::string identity_id, std::string question, std::vector<llm::types::Message> history,
    std::vector<std::string> surfaced)>;
// The retrieval of a later turn: given the run's messages, material for a newly begun
// topic, or nothing when the topic did not change. Never fails.
using MemoryDrift = std::function<boost::asio::awaitable<std::optional<RecalledMemories>>(
    std::string identity_id, std::vector<llm::types::Message> messages,
    std::vector<std::string> surfaced)>;

// The feedback of blocking per-turn hooks, kept per conversation until that
// conversation's next run takes it into its user message. Thread-safe.
class HookFeedbackBox {
 public:
  void put(const std::string& conversation_id, std::string feedback) {
    std::lock_guard lock(mu_);
    pending_[conversation_id].push_back(std::move(feedback));
  }
  std::vector<std::string> take(const std::string& conversation_id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(conversation_id);
    if (it == pending_.end()) return {};
    auto out = std::move(it->second);
    pending_.erase(it);
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> pending_;
};

// Shared by all hook calls of a mounted account; copies share the handles.
struct HookServices {
  std::shared_ptr<llm::service::LlmService> llm;
  std::shared_ptr<db::memories::MemoryStore> memory_store;
  std::optional<db::DbPool> business_pool;
  // The event hub's approval notices (the WebSocket hub implements this face).
  std::shared_ptr<tools::approval::ApprovalHub> hub;
  std::shared_ptr<tools::approval::ApprovalWaiters> approval_waiters;
  std::shared_ptr<db::site_map::SiteMapStore> site_map_store;
  // Sends to the orchestrator's notification queue; false when it is closed or full.
  std::function<bool(notification::AgentNotification)> notification_sender;
  std::optional<std::string> data_dir;
  std::shared_ptr<llm::EmbeddingProvider> embedding_provider;
  // The account's long-term memory recall; absent: runs start without recalled memories.
  MemoryRecall memory_recall;
  // The account's retrieval after a change of topic; absent: no drift check.
  MemoryDrift memory_drift;
  // Where blocking hooks leave feedback for the conversation's next run; optional.
  std::shared_ptr<HookFeedbackBox> feedback;
};

// What a per-turn hook receives after a completed turn; borrowed from the turn loop for
// the duration of the call.
struct PerTurnContext {
  std::string_view session_id;
  std::string_view identity_id;
  const std::vector<llm::types::Message>& messages;
  const HookBinding& binding;
  const HookServices& services;
  std::string_view agent_def_id;
  // Metadata "forked_agent_id" when present, else "agent_id"; absent unless a string.
  std::optional<std::string> agent_id;
  std::uint64_t turn = 0;
  std::shared_ptr<const runner::CacheSafeParams> cache_safe_params;
};

// The owned copy handed to compat hooks, made anew for every call.
struct PostTurnContextCompat {
  std::string session_id;
  std::string identity_id;
  std::vector<llm::types::Message> messages;
  std::optional<std::string> agent_id;
  std::uint64_t turn = 0;
  std::shared_ptr<const runner::CacheSafeParams> cache_safe_params;
};

struct SpawnedPreTaskContext;
struct SpawnedPostTaskContext;

// What an awaited pre-task hook receives. The mutable members belong to the caller,
// which reads them back after all awaited pre-task hooks have run.
struct PreTaskContext {
  std::string_view agent_def_id;
  std::string_view agent_instance_id;
  std::string_view identity_id;
  std::string& instruction;
  std::string& system_prompt;
  std::unordered_map<std::string, boost::json::value>& metadata;
  const HookBinding& binding;
  const HookServices& services;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> continue_from;

  SpawnedPreTaskContext to_spawned() const;
};

// The detached form for background hooks: owned copies; changes reach nobody.
struct SpawnedPreTaskContext {
  std::string agent_def_id;
  std::string agent_instance_id;
  std::string identity_id;
  std::string instruction;
  std::string system_prompt;
  std::unordered_map<std::string, boost::json::value> metadata;
  HookBinding binding;
  HookServices services;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> continue_from;
};

struct PostTaskContext {
  std::string_view agent_def_id;
  std::string_view agent_instance_id;
  std::string_view identity_id;
  std::string_view instruction;
  const std::vector<llm::types::Message>& messages;
  // The run's final text (empty when it failed); hooks may rewrite it.
  std::string& result;
  TaskRunOutcome run_outcome;
  const HookBinding& binding;
  const HookServices& services;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> continue_from;

  SpawnedPostTaskContext to_spawned() const;
};

struct SpawnedPostTaskContext {
  std::string agent_def_id;
  std::string agent_instance_id;
  std::string identity_id;
  std::string instruction;
  std::vector<llm::types::Message> messages;
  std::string result;
  TaskRunOutcome run_outcome;
  HookBinding binding;
  HookServices services;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> continue_from;
};

// What a pre-tool hook receives before one tool call; borrowed from the turn loop.
struct PreToolContext {
  std::optional<std::string> operation;
  std::optional<std::string> agent_def_id;
  std::optional<std::string> project_id;
  std::optional<std::string> origin_conversation_id;
  std::optional<std::string> dispatch_id;
  std::string tool_name;
  std::string identity_id;
  std::optional<std::string> conversation_id;  // absent when empty
  std::string agent_id = "main";
  runtime::CancellationToken cancel;  // the run's
  const boost::json::value& params;
  types::ApprovalPolicy approval_policy;
  std::optional<domain::ApprovalMode> approval_mode;
  std::uint16_t risk_flags = 0;
  std::uint8_t risk_level = 0;
  bool spends = false;
  bool unattended = false;
  const HookServices& services;
};

class PerTurnHook {
 public:
  virtual ~PerTurnHook() = default;
  virtual std::string name() const = 0;
  virtual bool is_blocking() const = 0;
  virtual boost::asio::awaitable<HookOutcome> execute(const PerTurnContext& ctx) = 0;
};

// What every per-turn hook is written against; wrapped in a PostTurnAdapter.
class PostTurnHookCompat {
 public:
  virtual ~PostTurnHookCompat() = default;
  virtual std::string name() const = 0;
  virtual bool is_blocking() const { return false; }
  // Feedback text, or nothing when satisfied.
  virtual boost::asio::awaitable<std::optional<std::string>> execute(
      const PostTurnContextCompat& ctx) = 0;
};

class PreTaskHook {
 public:
  virtual ~PreTaskHook() = default;
  virtual std::string name() const = 0;
  virtual bool is_blocking() const { return false; }
  virtual boost::asio::awaitable<HookOutcome> execute(PreTaskContext& ctx) = 0;
};

class PostTaskHook {
 public:
  virtual ~PostTaskHook() = default;
  virtual std::string name() const = 0;
  virtual bool is_blocking() const { return false; }
  virtual boost::asio::awaitable<HookOutcome> execute(PostTaskContext& ctx) = 0;
};

class SpawnedPreTaskHook {
 public:
  virtual ~SpawnedPreTaskHook() = default;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<HookOutcome> execute(SpawnedPreTaskContext ctx) = 0;
};

class SpawnedPostTaskHook {
 public:
  virtual ~SpawnedPostTaskHook() = default;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<HookOutcome> execute(SpawnedPostTaskContext ctx) = 0;
};

class PreToolHook {
 public:
  virtual ~PreToolHook() = default;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<HookOutcome> execute(const PreToolContext& ctx) = 0;
};

// The one PerTurnHook: runs a compat hook on an owned copy of the context. Feedback
// becomes Abort with exactly that text; nothing becomes Ok (never Warn).
class PostTurnAdapter final : public PerTurnHook {
 public:
  explicit PostTurnAdapter(std::unique_ptr<PostTurnHookCompat> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  bool is_blocking() const override { return inner_->is_blocking(); }
  boost::asio::awaitable<HookOutcome> execute(const PerTurnContext& ctx) override;

 private:
  std::unique_ptr<PostTurnHookCompat> inner_;
};

}  // namespace nolva::agent::hooks
