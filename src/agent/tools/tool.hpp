#pragma once

// The interface every agent tool implements, and the boundary through which the turn
// loop calls it.
//
// Thread-safety: one tool object serves concurrent runs, so every implementation is
// safe to call from several tasks at once (execute included) and keeps its mutable
// state behind its own synchronisation.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/types.hpp"
#include "error/error.hpp"

namespace nolva::agent::tools {

using types::AgentContext;
using types::ToolPermission;
using types::ToolResult;

// The declared risk of one operation: independent flag bits (never from 0x0080 up)
// and a level from 0 to 2.
struct OpRisk {
  std::uint16_t flags = 0;
  std::uint8_t level = 0;
  bool operator==(const OpRisk&) const = default;
};

// A tool's arguments could not be read (the invalid-input kind). execute() throws it
// with the reader's message; the boundary turns it into a failed result like any other
// exception.
class ToolArgsError : public Error {
 public:
  explicit ToolArgsError(std::string message) : Error(ErrorKind::InvalidInput, std::move(message)) {}
};

class Tool {
 public:
  virtual ~Tool() = default;

  // Unique snake_case name: the registry key and the function name shown to the model.
  virtual std::string name() const = 0;
  virtual std::string display_name() const = 0;
  virtual std::string description() const = 0;
  virtual ToolPermission permission() const = 0;
  // The operation of one call (an item's `type`, or a top-level `op`); absent when the
  // caller has none.
  virtual ToolPermission op_permission(const std::optional<std::string>& op) const;
  virtual bool spends(const std::optional<std::string>& op) const;
  // Default: ReadOnly → {0x0000, 0}, Write → {0x0001, 1}. A tool whose op_permission
  // can answer Elevated defines this itself; should it not, Elevated answers the flags
  // of a destructive operation ({0x000A, 2}) rather than those of a plain write, so
  // that the auto mode still asks.
  virtual OpRisk op_risk(const std::optional<std::string>& op) const;
  // The JSON Schema of the arguments, built anew on every call.
  virtual boost::json::value parameters_schema() const = 0;
  // Refusals and failures after the arguments were read are failed results ("Error: ");
  // unreadable arguments throw ToolArgsError. Any exception is caught by execute_tool.
  virtual boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                                     const AgentContext& ctx) = 0;
};

// The tool boundary: tools never fail a turn. Any exception escaping the tool becomes a
// failed result "Error: {what}" (kind Internal).
boost::asio::awaitable<ToolResult> execute_tool(Tool& tool, boost::json::value args,
                                                const AgentContext& ctx);

// The operation named by a call's arguments: the `type` of the first item of an items
// envelope, else a top-level string `op`.
std::optional<std::string> call_operation(const boost::json::value& args);

}  // namespace nolva::agent::tools
