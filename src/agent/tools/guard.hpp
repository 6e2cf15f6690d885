#pragma once

// Caller guards: the main agent (the dispatcher talking to the user) must not carry out
// actions that reach outside parties; those belong to a sub-agent. A guarded operation
// called by the main agent is refused with a message telling the model how to hand the
// work over.

#include <optional>
#include <string>
#include <string_view>

#include "agent/types.hpp"

namespace nolva::agent::tools::guard {

// For a main-agent caller (metadata "is_main_agent" is exactly JSON true): a failed
// result "Error: {refusal}" of kind PermissionDenied. Otherwise nothing.
// `action` is "tool.operation"; `preset` the built-in sub-agent preset that can do the
// work, when there is one; `reason` says why the action belongs to a sub-agent.
std::optional<types::ToolResult> block_main_caller(const types::AgentContext& ctx,
                                                   std::string_view action,
                                                   const std::optional<std::string>& preset,
                                                   std::string_view reason);

// As block_main_caller, but the refusal text itself (shorter wording, no prefix); the
// calling tool builds its own result from it.
std::optional<std::string> require_subagent_caller(const types::AgentContext& ctx,
                                                   std::string_view action,
                                                   const std::optional<std::string>& preset,
                                                   std::string_view reason);

}  // namespace nolva::agent::tools::guard

namespace nolva::agent::tools::query_utils {

// How the keywords of a search combine: every one must match, or one suffices.
enum class QueryMatchMode : std::uint8_t { All = 0, Any = 1 };

// "or"/"any" (trimmed, any ASCII case) give Any; everything else, nothing included,
// gives All.
QueryMatchMode from_str_opt(const std::optional<std::string_view>& text);

// "all" or "any", as the search operations show it back.
std::string_view mode_name(QueryMatchMode m);

}  // namespace nolva::agent::tools::query_utils
