#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/approval/requests.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "ws/manager.hpp"

namespace nolva::api::approvals {

// The approval notices of the front-end, published on the hub's "global" channel. The
// agent side reaches it through ApprovalHub; the approval routes use the same publisher
// so that every approval message has one shape.
class WsApprovalHub final : public agent::tools::meta::MetaHub {
 public:
  explicit WsApprovalHub(std::shared_ptr<ws::WsManager> hub) : hub_(std::move(hub)) {}

  // "ApprovalRequestCreated"
  void approval_request_created(const agent::tools::approval::ApprovalCreatedEvent& event) override;
  // "ApprovalCountChanged"
  void approval_count_changed(std::uint32_t pending_count) override;
  // "ApprovalResponseReceived"
  void approval_response_received(const std::string& id, const std::string& agent_id,
                                  const std::optional<std::string>& conversation_id) override;
  // "AgentEvent"
  void agent_event(boost::json::object payload) override;

 private:
  std::shared_ptr<ws::WsManager> hub_;
};

}  // namespace nolva::api::approvals
