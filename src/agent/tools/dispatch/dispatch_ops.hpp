#pragma once

// `dispatch_ops`: an agent takes part in the routed-work machinery itself. Items:
// - dispatch: a new task from the calling agent into the account's intake (event type
//   built-in or in the catalog, repeats within a window answered from memory, a
//   "dispatched" lifecycle event naming the caller, at most 5 s waiting for room);
// - history: the lifecycle of every task of a trace the caller took part in;
// - cancel: a task the caller itself dispatched.
// Items run in order; each is answered on its own and the call never fails for one.
//
// Thread-safety: one object serves every run of the account's registry.

#include <boost/json/object.hpp>

#include "agent/tools/dispatch/items.hpp"
#include "agent/tools/dispatch/payload.hpp"
#include "agent/tools/tool.hpp"
#include "db/pool.hpp"

namespace nolva::agent::tools::dispatch {

// The category an override names exactly (after trimming), else the one the type implies.
::nolva::dispatch::DispatchCategory pick_category(const std::optional<std::string>& override_,
                                                  std::string_view event_type);

class DispatchOps final : public Tool {
 public:
  DispatchOps(db::DbPool queue, HandleSource handle, CancelSource cancel, CatalogLookup catalog)
      : queue_(std::move(queue)),
        handle_(std::move(handle)),
        cancel_(std::move(cancel)),
        catalog_(std::move(catalog)) {}

  std::string name() const override { return "dispatch_ops"; }
  std::string display_name() const override { return "任务派发"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

  boost::asio::awaitable<std::expected<boost::json::object, std::string>> handle_dispatch(
      DispatchData item, std::string agent_id, std::optional<std::string> origin_conversation_id,
      std::optional<std::string> task_id);
  std::expected<void, std::string> validate_event_type(std::string_view event_type) const;

  DedupeMemory& dedupe() { return dedupe_; }

 private:
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> history(
      HistoryData item, std::string caller);
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> cancel(
      CancelData item, std::string caller);

  db::DbPool queue_;
  HandleSource handle_;
  CancelSource cancel_;
  CatalogLookup catalog_;
  DedupeMemory dedupe_{DedupeMemory::Sweep::UpToNewExpiryThenQuarter};
};

}  // namespace nolva::agent::tools::dispatch
