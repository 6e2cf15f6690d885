#include "agent/tools/tool.hpp"

#include <exception>

namespace nolva::agent::tools {

ToolPermission Tool::op_permission(const std::optional<std::string>&) const { return permission(); }

bool Tool::spends(const std::optional<std::string>&) const { return false; }

OpRisk Tool::op_risk(const std::optional<std::string>& op) const {
  switch (op_permission(op)) {
    case ToolPermission::ReadOnly:
      return {0x0000, 0};
    case ToolPermission::Write:
      return {0x0001, 1};
    case ToolPermission::Elevated:
      return {0x000A, 2};
  }
  return {0x000A, 2};
}

boost::asio::awaitable<ToolResult> execute_tool(Tool& tool, boost::json::value args,
                                                const AgentContext& ctx) {
  // The message is taken inside the handler, the result returned after it: a coroutine
  // cannot suspend inside a catch block, and nothing here needs to.
  std::string failure;
  try {
    co_return co_await tool.execute(std::move(args), ctx);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "tool failed with an unknown error";
  }
  co_return ToolResult::error(failure);
}

std::optional<std::string> call_operation(const boost::json::value& args) {
  const auto* obj = args.if_object();
  if (obj == nullptr) return std::nullopt;
  if (const auto* items = obj->if_contains("items"); items && items->is_array()) {
    const auto& arr = items->get_array();
    if (!arr.empty() && arr[0].is_object()) {
      if (const auto* t = arr[0].get_object().if_contains("type"); t && t->is_string()) {
        return std::string(t->get_string());
      }
    }
    return std::nullopt;
  }
  if (const auto* op = obj->if_contains("op"); op && op->is_string()) {
    return std::string(op->get_string());
  }
  return std::nullopt;
}

}  // namespace nolva::agent::tools
