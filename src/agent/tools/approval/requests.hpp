#pragma once

// Creating approval requests and the approval tool's wait: the values that tell where
// a request is shown, the request and scope rows, the front-end notices and the texts
// the model reads.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cancel.hpp"
#include "agent/tools/approval/waiters.hpp"
#include "agent/types.hpp"
#include "db/pool.hpp"
#include "runtime/clock.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::approval {

// Sent on the hub's "global" channel when a request is created.
struct ApprovalCreatedEvent {
  std::string id;
  std::string agent_name;
  std::string title;
  std::string priority;
  std::optional<std::string> conversation_id;        // written as null when absent
  std::optional<std::string> scope_conversation_id;  // left out when absent
};

// The part of the front-end event hub that approvals publish to. Publishing never
// waits and never fails the caller; delivery is not checked.
class ApprovalHub {
 public:
  virtual ~ApprovalHub() = default;
  virtual void approval_request_created(const ApprovalCreatedEvent& event) = 0;
  virtual void approval_count_changed(std::uint32_t pending_count) = 0;
};

// Where a request is displayed, in the order of the scope columns.
struct ApprovalTarget {
  std::optional<std::string> scope_conversation_id;
  std::optional<std::string> origin_agent;
  std::optional<std::string> task;
  std::optional<std::string> subject;
};

// A run inside a conversation shows its requests there; a sub-agent run (metadata
// "agent_id") in the conversation it was started from, or in the global bar.
ApprovalTarget derive_approval_target(const types::AgentContext& ctx);
// Metadata "dispatch_id" when it is a non-empty string.
std::optional<std::string> derive_dispatch_id(const types::AgentContext& ctx);
// The sub-agent's name, or the id itself when it cannot be found. Blocking.
std::string resolve_agent_name(db::Connection& conn, std::string_view agent_id);

struct NewApproval {
  std::string identity_id;
  std::string agent_id;
  std::optional<std::string> conversation_id;
  std::string title;
  std::string context;
  std::string question;
  std::optional<std::string> kind;
  std::optional<std::string> dispatch_id;
  ApprovalTarget target;
  std::string priority = "normal";
  std::optional<std::string> options;  // JSON array text
  std::optional<std::string> payload;
  std::optional<std::string> resource_id;
  // Shown as the requester instead of the name resolved from `agent_id`.
  std::optional<std::string> agent_name;
};

// Writes a pending request ("apr_" + UUID) and its scope row, then announces it and the
// identity's new pending count. A failed insert throws db::DbError and nothing else is
// written or sent; a failed scope write is logged and the request stands.
boost::asio::awaitable<std::string> create_approval_request(db::DbPool pool, ApprovalHub& hub,
                                                            NewApproval request);

// What the approval tool and the approvals route share: one set per mounted account.
struct ApprovalServices {
  db::DbPool pool;
  std::shared_ptr<ApprovalWaiters> waiters;
  std::shared_ptr<cancel::ActiveCancelTokens> active_tokens;
  runtime::Clock* clock = &runtime::steady_clock();
};

// The `wait` operation of the approval tool.
struct WaitApprovalData {
  std::string approval_id;
  std::optional<std::uint64_t> timeout_ms;

  static constexpr std::string_view kRecordName = "WaitApprovalData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&WaitApprovalData::approval_id>("approval_id").required(),
                      field<&WaitApprovalData::timeout_ms>("timeout_ms")};
  }
};

inline constexpr std::uint64_t kDefaultWaitMs = 300'000;
inline constexpr std::uint64_t kMinWaitMs = 1'000;
inline constexpr std::uint64_t kMaxWaitMs = 1'800'000;

// The tool's time limit: given values clamped to [1 s, 30 min], 5 min when absent.
std::uint64_t effective_wait_ms(std::optional<std::uint64_t> requested);

// Waits for the owner's answer to one of the caller's approvals, with texts for the
// model. Throws db::DbError when the first read of the row fails.
boost::asio::awaitable<types::ToolResult> exec_wait_approval(const ApprovalServices& services,
                                                             WaitApprovalData data,
                                                             std::string identity_id,
                                                             std::string conversation_key);

}  // namespace nolva::agent::tools::approval
