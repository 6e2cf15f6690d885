#pragma once

// `approval_ops`: the agent asks its owner a question it cannot decide alone and follows
// the answer up (request, wait, check, list, respond), all within the caller's identity.
//
// `respond` answers on the owner's behalf only when the owner said so in the current
// turn: the quoted authorisation must be found in one of the user messages that opened
// the turn, as stored in the conversation. The model's own flag and quote are not enough.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/approval/requests.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "agent/tools/tool.hpp"

namespace nolva::agent::tools::meta {

struct RequestApprovalData {
  std::string title;
  std::optional<std::string> context;
  std::string question;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> priority;

  static constexpr std::string_view kRecordName = "RequestApprovalData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = RequestApprovalData;
    return std::tuple{field<&R::title>("title").required(), field<&R::context>("context"),
                      field<&R::question>("question").required(), field<&R::options>("options"),
                      field<&R::priority>("priority")};
  }
};

struct CheckApprovalData {
  std::string approval_id;
  static constexpr std::string_view kRecordName = "CheckApprovalData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&CheckApprovalData::approval_id>("approval_id").required()};
  }
};

struct ListApprovalsData {
  std::optional<std::string> status;
  static constexpr std::string_view kRecordName = "ListApprovalsData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ListApprovalsData::status>("status")};
  }
};

struct RespondApprovalData {
  std::string approval_id;
  std::string response;
  bool user_authorized = false;
  std::optional<std::string> authorization_quote;

  static constexpr std::string_view kRecordName = "RespondApprovalData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = RespondApprovalData;
    return std::tuple{field<&R::approval_id>("approval_id").required(),
                      field<&R::response>("response").required(),
                      field<&R::user_authorized>("user_authorized"),
                      field<&R::authorization_quote>("authorization_quote")};
  }
};

struct ApprovalItem {
  enum class Op : std::uint8_t { Request, Wait, Check, List, Respond };
  Op op = Op::List;
  RequestApprovalData request;
  approval::WaitApprovalData wait;
  CheckApprovalData check;
  ListApprovalsData list;
  RespondApprovalData respond;
};

// Whether `quote` (trimmed, non-empty) appears in one of the user messages that opened
// the conversation's current turn: the newest stored user message and the user messages
// directly before it. Blocking.
bool quote_in_current_turn(const db::DbPool& pool, std::string_view conversation_id,
                           std::string_view quote);

class ApprovalOps : public Tool {
 public:
  ApprovalOps(approval::ApprovalServices services, std::shared_ptr<MetaHub> hub);

  std::string name() const override { return "approval_ops"; }
  std::string display_name() const override { return "审批管理"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::ReadOnly; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

 private:
  boost::asio::awaitable<ToolResult> exec_request_approval(const RequestApprovalData& data,
                                                           const AgentContext& ctx);
  boost::asio::awaitable<ToolResult> exec_check_approval(const CheckApprovalData& data,
                                                         const std::string& identity);
  boost::asio::awaitable<ToolResult> exec_list_approvals(const ListApprovalsData& data,
                                                         const std::string& identity);
  boost::asio::awaitable<ToolResult> exec_respond_approval(const RespondApprovalData& data,
                                                           const AgentContext& ctx);

  approval::ApprovalServices services_;
  std::shared_ptr<MetaHub> hub_;
};

}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {
template <>
struct Codec<agent::tools::meta::ApprovalItem> {
  static std::string expecting() { return "an approval item"; }
  static void read(const bj::value& v, agent::tools::meta::ApprovalItem& out, Reader& r);
};
}  // namespace nolva::util::json
