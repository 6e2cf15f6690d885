#pragma once

// The registry of every tool of a mounted account, and the step that turns it into the
// function definitions one agent may call.
//
// Lifecycle: filled while the account is mounted, before any run uses it; read-only
// afterwards, so concurrent runs read it without locking. A new mount builds a new one.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tools/tool.hpp"
#include "agent/tools/whitelist.hpp"

namespace nolva::agent::tools {

// The tool offered to every agent whatever its whitelist says. MCP tools are not among
// them: an agent reaches outside servers only when its whitelist names them.
inline constexpr std::string_view kAlwaysOfferedTool = "skill_ops";

// Whether a call of `tool` passes an agent's tool whitelist unnamed (the admission check
// of the turn loop asks this; it agrees with the pruning above).
inline bool whitelist_exempt(std::string_view tool) { return tool == kAlwaysOfferedTool; }

class ToolRegistry {
 public:
  // Stores `tool` under its name, replacing (and releasing) a tool of the same name.
  void register_tool(std::shared_ptr<Tool> tool);
  // The tool under exactly `name`, or nullptr.
  std::shared_ptr<Tool> get(std::string_view name) const;
  std::size_t size() const { return tools_.size(); }

  // The function definitions ({"type":"function","function":{name, description,
  // parameters}}) of the tools an agent with `whitelist` may call. An absent or empty
  // whitelist offers every tool whole. Entries naming no registered tool are warned
  // about and ignored; a tool whose schema an operation list cuts to nothing is dropped
  // (fail-closed) — even the always-offered one.
  boost::json::array prune_for_agent_with_whitelist(
      const std::optional<std::vector<std::string>>& whitelist) const;

  // One entry per tool, for the sub-agent settings: {name, label, description,
  // operations}.
  boost::json::array tool_catalogue() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
};

// The operation names a schema declares: the top-level `op` enum, else the items
// envelope's `type` enum, else the `type` consts of its `oneOf`; else none.
std::vector<std::string> extract_operations(const boost::json::value& schema);

// Cuts `schema` down to `ops` in every place that names operations. False when a place
// would be left empty: the tool must then be dropped.
bool filter_schema_operations(boost::json::value& schema, std::span<const std::string_view> ops);

}  // namespace nolva::agent::tools
