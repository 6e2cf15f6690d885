#pragma once

// Pieces shared by the inbox and event catalog tools: the calling agent's id, the batch
// summary and the compact echo of a model's input.

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent/tools/registry.hpp"
#include "agent/types.hpp"
#include "inbox/service.hpp"

namespace nolva::inbox::tools {

// The metadata `agent_id` when it is a string (empty: refused), else the context's user
// identifier (empty: refused) — "inbox tools require a non-empty agent_id in context".
std::expected<std::string, std::string> resolve_agent_id(const agent::types::AgentContext& ctx);

// Compact JSON, at most 80 bytes ("..." after 77 bytes cut at a character boundary).
std::string summarize_value(const boost::json::value& v);

// "{tool} applied N item(s)" / the partial and all-failed forms.
std::string batch_summary(std::string_view tool, std::size_t total, std::size_t failed,
                          std::string_view retry_note);

// The parameter schema of an items tool: {"items": [{"type": one of `ops`, "data": {}}]}.
boost::json::value items_schema(std::span<const std::string_view> ops);

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const boost::json::value& v);

// An item the batch could not carry out. `parse` marks an item that did not read (the tool
// words those itself); other failures are reported with their message alone.
struct ItemError {
  std::string message;
  bool parse = false;
};

struct ItemsSpec {
  // The operation names, in the order the unknown-variant text lists them.
  std::span<const std::string_view> ops;
  // Operations whose item may leave `data` out (an empty object is used).
  std::span<const std::string_view> data_optional;
  // The failure text of an item that did not read: its index, the reason, the item.
  std::function<std::string(std::size_t, const std::string&, const boost::json::value&)> parse_failed;
  // A refusal of the raw item before it is read, if any.
  std::function<std::optional<std::string>(std::size_t, const boost::json::object&)> precheck;
};

struct ItemsOutcome {
  boost::json::array results;
  std::size_t failed = 0;
};

// Runs the items in order: each gets one result object at its position, `run(op, data)`'s
// answer followed by `index` and `ok`, or a failure object {index, op, ok: false, error}.
// A failed item never stops the batch.
ItemsOutcome run_items(const boost::json::array& items, const ItemsSpec& spec,
                       const std::function<boost::json::object(const std::string&, const boost::json::object&)>& run);

// Registers event_catalog_ops then inbox_ops, both over the service `resolve` answers.
void register_tools(agent::tools::ToolRegistry& registry,
                    std::function<std::shared_ptr<service::InboxService>()> resolve);

}  // namespace nolva::inbox::tools
