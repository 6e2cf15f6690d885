#pragma once

// The agent's event catalog tool: register (by hand or from a built-in template), read,
// search, fork, patch, re-render and delete the event types of the agent's data channels.
// Every write is announced to the UI as "InboxCatalogChanged".

#include <functional>
#include <memory>

#include "agent/tools/tool.hpp"
#include "inbox/service.hpp"

namespace nolva::inbox::tools {

class EventCatalogOps : public agent::tools::Tool {
 public:
  // The account's inbox service, looked up at each call (null: the account has none).
  using Resolver = std::function<std::shared_ptr<service::InboxService>()>;
  explicit EventCatalogOps(Resolver resolve) : resolve_(std::move(resolve)) {}
  explicit EventCatalogOps(std::shared_ptr<service::InboxService> service)
      : resolve_([service = std::move(service)] { return service; }) {}

  std::string name() const override { return "event_catalog_ops"; }
  std::string display_name() const override { return "数据源"; }
  std::string description() const override;
  agent::tools::ToolPermission permission() const override { return agent::tools::ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<agent::tools::ToolResult> execute(boost::json::value args,
                                                           const agent::tools::AgentContext& ctx) override;

 private:
  Resolver resolve_;
};

}  // namespace nolva::inbox::tools
