#pragma once

// `agent_emit`: an agent turns data it produced into business events. Each item names an
// event type and a payload; the type must be built-in or in the event catalog, the
// catalog's identity fields must be present in the payload, repeats of one item by one
// agent within a window are suppressed, and the accepted ones enter the account's
// dispatch intake. Every item is answered on its own; one bad item never stops the rest.
//
// Thread-safety: one object serves every run of the account's registry.

#include <boost/json/object.hpp>

#include "agent/tools/dispatch/items.hpp"
#include "agent/tools/dispatch/payload.hpp"
#include "agent/tools/tool.hpp"

namespace nolva::agent::tools::dispatch {

class AgentEmit final : public Tool {
 public:
  AgentEmit(HandleSource handle, CatalogLookup catalog)
      : handle_(std::move(handle)), catalog_(std::move(catalog)) {}

  std::string name() const override { return "agent_emit"; }
  std::string display_name() const override { return "消息发送"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

  struct RunFacts {
    std::string agent_id;
    std::optional<std::string> trace_id;
    std::optional<std::string> origin_conversation_id;
    std::optional<std::string> task_id;
  };
  // One item: its record without `index`, or the error text for the item.
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> handle_emit(
      EmitItem item, RunFacts facts);

  std::expected<void, std::string> validate_event_type(std::string_view event_type) const;
  std::expected<void, std::string> validate_payload_against_catalog(
      std::string_view event_type, const boost::json::value& payload) const;

  DedupeMemory& dedupe() { return dedupe_; }

 private:
  std::expected<std::optional<CatalogEntry>, std::string> lookup(std::string_view type) const;

  HandleSource handle_;
  CatalogLookup catalog_;
  DedupeMemory dedupe_{DedupeMemory::Sweep::WindowBehindNewExpiry};
};

}  // namespace nolva::agent::tools::dispatch
