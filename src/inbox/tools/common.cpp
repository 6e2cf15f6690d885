#include "inbox/tools/common.hpp"

#include <fmt/format.h>

#include "inbox/tools/event_catalog_ops.hpp"
#include "inbox/tools/inbox_ops.hpp"
#include "util/json.hpp"

namespace nolva::inbox::tools {

namespace bj = boost::json;

std::expected<std::string, std::string> resolve_agent_id(const agent::types::AgentContext& ctx) {
  const std::string error = "inbox tools require a non-empty agent_id in context";
  if (const auto* v = ctx.meta("agent_id"); v && v->is_string()) {
    if (v->get_string().empty()) return std::unexpected(error);
    return std::string(v->get_string());
  }
  if (ctx.identity_id.empty()) return std::unexpected(error);
  return ctx.identity_id;
}

std::string summarize_value(const bj::value& v) {
  auto text = util::json::dump(v);
  if (text.size() <= 80) return text;
  std::size_t cut = 77;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::string batch_summary(std::string_view tool, std::size_t total, std::size_t failed,
                          std::string_view retry_note) {
  if (failed == 0) return fmt::format("{} applied {} item(s)", tool, total);
  if (failed < total)
    return fmt::format("{} applied {}/{} item(s); {} failed — only retry failed items ({})", tool,
                       total - failed, total, failed, retry_note);
  return fmt::format("{} failed all {} item(s) — see results[].error", tool, total);
}

std::string_view json_type_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    default: return "number";
  }
}

void register_tools(agent::tools::ToolRegistry& registry,
                    std::function<std::shared_ptr<service::InboxService>()> resolve) {
  registry.register_tool(std::make_shared<EventCatalogOps>(resolve));
  registry.register_tool(std::make_shared<InboxOps>(std::move(resolve)));
}

}  // namespace nolva::inbox::tools
