#include "inbox/tools/common.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "inbox/tools/event_catalog_ops.hpp"
#include "inbox/tools/inbox_ops.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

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

bj::value items_schema(std::span<const std::string_view> ops) {
  bj::array names;
  for (auto op : ops) names.emplace_back(op);
  bj::object type{{"type", "string"}, {"enum", std::move(names)}};
  bj::object item{{"type", "object"},
                  {"required", bj::array{"type"}},
                  {"properties", bj::object{{"type", std::move(type)}, {"data", bj::object{{"type", "object"}}}}}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", bj::object{{"type", "array"}, {"items", std::move(item)}}}}},
                    {"required", bj::array{"items"}}};
}

ItemsOutcome run_items(const bj::array& items, const ItemsSpec& spec,
                       const std::function<bj::object(const std::string&, const bj::object&)>& run) {
  ItemsOutcome out;
  const bj::object empty;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const bj::object* obj = item.is_object() ? &item.get_object() : nullptr;
    std::string op;
    if (obj) {
      auto t = obj->find("type");
      if (t != obj->end() && t->value().is_string()) op = std::string(t->value().get_string());
    }
    auto fail = [&](const std::string& message) {
      ++out.failed;
      bj::object f;
      f["index"] = i;
      f["op"] = op;
      f["ok"] = false;
      f["error"] = message;
      out.results.push_back(std::move(f));
    };
    auto parse_failed = [&](const std::string& why) { fail(spec.parse_failed(i, why, item)); };
    if (!obj) {
      parse_failed(util::json::invalid_type(item, "an item object"));
      continue;
    }
    if (spec.precheck) {
      if (auto refusal = spec.precheck(i, *obj)) {
        fail(*refusal);
        continue;
      }
    }
    if (std::find(spec.ops.begin(), spec.ops.end(), op) == spec.ops.end()) {
      parse_failed(op.empty() ? std::string("missing field `type`")
                              : fmt::format("unknown variant `{}`, {}", op, util::json::one_of(spec.ops, "no variants")));
      continue;
    }
    auto data = obj->find("data");
    if (data != obj->end() && !data->value().is_object()) {
      parse_failed(util::json::invalid_type(data->value(), "a data object"));
      continue;
    }
    const bool may_omit = std::find(spec.data_optional.begin(), spec.data_optional.end(), op) != spec.data_optional.end();
    if (data == obj->end() && !may_omit) {
      parse_failed("missing field `data`");
      continue;
    }
    try {
      auto result = run(op, data == obj->end() ? empty : data->value().get_object());
      result["index"] = i;
      result["ok"] = true;
      out.results.push_back(std::move(result));
    } catch (const ItemError& e) {
      if (e.parse) {
        parse_failed(e.message);
      } else {
        fail(e.message);
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
  return out;
}

void register_tools(agent::tools::ToolRegistry& registry,
                    std::function<std::shared_ptr<service::InboxService>()> resolve) {
  registry.register_tool(std::make_shared<EventCatalogOps>(resolve));
  registry.register_tool(std::make_shared<InboxOps>(std::move(resolve)));
}

}  // namespace nolva::inbox::tools
