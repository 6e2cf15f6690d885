#pragma once

// `conversation_kind_ops`: lists the conversation-kind presets a sub-agent can extend,
// shows one in full, and acknowledges proposals of new ones. It only reads: a proposal
// is validated and acknowledged, never stored nor turned into an approval request.

#include <memory>
#include <string>

#include "agent/definitions/conversation_kind_registry.hpp"
#include "agent/tools/tool.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::meta {

struct KindOp {
  enum class Op : std::uint8_t { List, Get, Propose };
  Op op = Op::List;
  std::string id;                 // get
  boost::json::value definition;  // propose
  std::string rationale;          // propose
};

class ConversationKindOps : public Tool {
 public:
  explicit ConversationKindOps(
      std::shared_ptr<const conversation_kind::ConversationKindRegistry> registry)
      : registry_(std::move(registry)) {}

  std::string name() const override { return "conversation_kind_ops"; }
  std::string display_name() const override { return "会话类型"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::ReadOnly; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

  std::expected<std::string, std::string> run_item(const KindOp& op) const;

 private:
  std::string list() const;
  std::expected<std::string, std::string> get(const std::string& id) const;
  std::expected<std::string, std::string> propose(const KindOp& op) const;

  std::shared_ptr<const conversation_kind::ConversationKindRegistry> registry_;
};

}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {
template <>
struct Codec<agent::tools::meta::KindOp> {
  static std::string expecting() { return "a conversation_kind_ops item"; }
  static void read(const bj::value& v, agent::tools::meta::KindOp& out, Reader& r);
};
}  // namespace nolva::util::json
