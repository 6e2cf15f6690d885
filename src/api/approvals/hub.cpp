#include "api/approvals/hub.hpp"

#include <boost/json.hpp>

namespace nolva::api::approvals {

namespace bj = boost::json;

namespace {
constexpr std::string_view kChannel = "global";

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}
}  // namespace

void WsApprovalHub::approval_request_created(
    const agent::tools::approval::ApprovalCreatedEvent& event) {
  bj::object payload{{"id", event.id},
                     {"agentName", event.agent_name},
                     {"title", event.title},
                     {"priority", event.priority},
                     {"conversationId", text_or_null(event.conversation_id)}};
  if (event.scope_conversation_id) {
    payload.emplace("scopeConversationId", *event.scope_conversation_id);
  }
  hub_->broadcast(kChannel, ws::WsMessage::of("ApprovalRequestCreated", std::move(payload)));
}

void WsApprovalHub::approval_count_changed(std::uint32_t pending_count) {
  hub_->broadcast(kChannel, ws::WsMessage::of("ApprovalCountChanged",
                                              bj::object{{"pendingCount", pending_count}}));
}

void WsApprovalHub::approval_response_received(const std::string& id, const std::string& agent_id,
                                               const std::optional<std::string>& conversation_id) {
  hub_->broadcast(kChannel,
                  ws::WsMessage::of("ApprovalResponseReceived",
                                    bj::object{{"id", id},
                                               {"agentId", agent_id},
                                               {"conversationId", text_or_null(conversation_id)}}));
}

void WsApprovalHub::agent_event(bj::object payload) {
  hub_->broadcast(kChannel, ws::WsMessage::of("AgentEvent", std::move(payload)));
}

}  // namespace nolva::api::approvals
