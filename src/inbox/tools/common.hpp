#pragma once

// Pieces shared by the inbox and event catalog tools: the calling agent's id, the batch
// summary and the compact echo of a model's input.

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const boost::json::value& v);

// Registers event_catalog_ops then inbox_ops, both over the service `resolve` answers.
void register_tools(agent::tools::ToolRegistry& registry,
                    std::function<std::shared_ptr<service::InboxService>()> resolve);

}  // namespace nolva::inbox::tools
