#pragma once

// The agent's inbox tool: deliver cards to the user, list the inbox and change item states,
// in one batch of items run in order against the account's inbox service.

#include <functional>
#include <memory>

#include "agent/tools/tool.hpp"
#include "inbox/service.hpp"

namespace nolva::inbox::tools {

class InboxOps : public agent::tools::Tool {
 public:
  // The account's inbox service, looked up at each call (null: the account has none).
  using Resolver = std::function<std::shared_ptr<service::InboxService>()>;
  explicit InboxOps(Resolver resolve) : resolve_(std::move(resolve)) {}
  explicit InboxOps(std::shared_ptr<service::InboxService> service)
      : resolve_([service = std::move(service)] { return service; }) {}

  std::string name() const override { return "inbox_ops"; }
  std::string display_name() const override { return "收件箱"; }
  std::string description() const override;
  agent::tools::ToolPermission permission() const override { return agent::tools::ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<agent::tools::ToolResult> execute(boost::json::value args,
                                                           const agent::tools::AgentContext& ctx) override;

 private:
  Resolver resolve_;
};

}  // namespace nolva::inbox::tools
