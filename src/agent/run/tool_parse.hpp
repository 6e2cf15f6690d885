#pragma once

// The text side of tool calls: calls a model wrote into its answer instead of the native
// channel, the provider markup to clean from the visible text, a trailing JSON block to
// cut off, and arguments double-encoded as JSON strings. Pure functions; none fails.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace nolva::agent::runner {

// A tool call, native or parsed from text: id, name, arguments.
using ToolCall = llm::types::NativeToolCall;

// Reads {"id","name","arguments"} or a three-element array; errors name the field.
std::optional<ToolCall> tool_call_from_json(const boost::json::value& v,
                                            std::string* error = nullptr);

// The calls written in `text`: "[tool_use: name(id)] {…}" markers first (an empty id
// becomes "tc_" and eight hex digits), else one JSON candidate (a fenced block, the first
// object, the whole text, or the tail from the last {"tool_calls" / {"name" marker)
// holding {"tool_calls": [...]} or an array of calls. Nothing when none is readable.
std::optional<std::vector<ToolCall>> parse_tool_calls(std::string_view text);

// Removes tool-call markers and provider markup; the result is not trimmed.
std::string clean_provider_markers(std::string_view text);

// The visible text without a trailing JSON tool-call block (or anything from the first
// code fence on); the text unchanged when there is none.
std::string strip_json_suffix(std::string_view text);

// Top-level string values that hold a JSON object or array become that value.
void auto_unwrap_stringified_args(boost::json::value& args, std::string_view tool_name);

}  // namespace nolva::agent::runner
