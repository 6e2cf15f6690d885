#include "agent/tools/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json.hpp>

#include "log/logging.hpp"

namespace nolva::agent::tools {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("agent::tools"); }

bool listed(std::span<const std::string_view> ops, std::string_view name) {
  return std::find(ops.begin(), ops.end(), name) != ops.end();
}

bj::value* at(bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

std::vector<std::string> texts_of(const bj::array& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// Keeps the text values of `arr` that `ops` names, in their order. False (and the
// array untouched) when none is left.
bool cut_enum(bj::array& arr, std::span<const std::string_view> ops, std::string_view warning) {
  bj::array kept;
  for (const auto& e : arr) {
    if (e.is_string() && listed(ops, std::string_view(e.get_string()))) kept.push_back(e);
  }
  if (kept.empty()) {
    log()->warn("{} whitelist={} actual_ops={}", warning, ops, texts_of(arr));
    return false;
  }
  arr = std::move(kept);
  return true;
}

const bj::string* op_const(const bj::value& sub) {
  const auto* c = at(sub, "/properties/type/const");
  return c != nullptr && c->is_string() ? &c->get_string() : nullptr;
}

bj::object definition(const Tool& tool, bj::value parameters) {
  bj::object fn;
  fn.emplace("name", tool.name());
  fn.emplace("description", tool.description());
  fn.emplace("parameters", std::move(parameters));
  bj::object def;
  def.emplace("type", "function");
  def.emplace("function", std::move(fn));
  return def;
}

}  // namespace

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  const auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

bool filter_schema_operations(bj::value& schema, std::span<const std::string_view> ops) {
  bool keep = true;
  if (auto* e = at(schema, "/properties/op/enum"); e && e->is_array()) {
    keep &= cut_enum(e->get_array(), ops,
                     "tool whitelist op-filter (top-level `op` enum) matched zero ops; dropping "
                     "tool (fail-closed). Fix the JSON whitelist.");
  }
  if (auto* items = at(schema, "/properties/items/items")) {
    if (auto* e = at(*items, "/properties/type/enum"); e && e->is_array()) {
      keep &= cut_enum(e->get_array(), ops,
                       "tool whitelist op-filter (enum) matched zero ops; dropping tool from this "
                       "agent (fail-closed) to avoid `enum:[]` schema → OpenAI 400. Fix the JSON "
                       "whitelist.");
    }
    if (auto* obj = items->if_object()) {
      if (auto* one_of = obj->if_contains("oneOf"); one_of && one_of->is_array()) {
        bj::array kept;
        std::vector<std::string> found;
        for (const auto& sub : one_of->get_array()) {
          const auto* name = op_const(sub);
          if (name == nullptr) continue;
          found.emplace_back(*name);
          if (listed(ops, std::string_view(*name))) kept.push_back(sub);
        }
        if (kept.empty()) {
          log()->warn(
              "tool whitelist op-filter (oneOf) matched zero ops; dropping tool from this agent "
              "(fail-closed) to avoid `oneOf:[]` schema → OpenAI 400. Fix the JSON whitelist. "
              "whitelist={} actual_ops={}",
              ops, found);
          keep = false;
        } else {
          one_of->get_array() = std::move(kept);
        }
      }
    }
  }
  return keep;
}

std::vector<std::string> extract_operations(const bj::value& schema) {
  if (const auto* e = at(schema, "/properties/op/enum"); e && e->is_array()) {
    return texts_of(e->get_array());
  }
  const auto* items = at(schema, "/properties/items/items");
  if (items == nullptr) return {};
  if (const auto* e = at(*items, "/properties/type/enum"); e && e->is_array()) {
    return texts_of(e->get_array());
  }
  std::vector<std::string> out;
  if (const auto* obj = items->if_object()) {
    if (const auto* one_of = obj->if_contains("oneOf"); one_of && one_of->is_array()) {
      for (const auto& sub : one_of->get_array()) {
        if (const auto* name = op_const(sub)) out.emplace_back(*name);
      }
    }
  }
  return out;
}

bj::array ToolRegistry::prune_for_agent_with_whitelist(
    const std::optional<std::vector<std::string>>& whitelist) const {
  const bool restricted = whitelist && !whitelist->empty();
  std::vector<WhitelistEntry> entries;
  if (restricted) {
    for (const auto& text : *whitelist) {
      auto entry = parse_whitelist_entry(text);
      if (!tools_.contains(std::string(entry.tool))) {
        log()->warn("agent whitelist 点名了未注册的工具(拼错、或该工具从未接线);该条被忽略 tool={}",
                    entry.tool);
      }
      entries.push_back(std::move(entry));
    }
  }
  bj::array out;
  for (const auto& [name, tool] : tools_) {
    const WhitelistEntry* named = nullptr;
    for (const auto& e : entries) {
      if (e.tool == name) {
        named = &e;
        break;
      }
    }
    if (restricted && named == nullptr && name != kAlwaysOfferedTool) continue;
    bj::value schema = tool->parameters_schema();
    if (named != nullptr && named->ops && !filter_schema_operations(schema, *named->ops)) continue;
    out.push_back(definition(*tool, std::move(schema)));
  }
  return out;
}

bj::array ToolRegistry::tool_catalogue() const {
  bj::array out;
  for (const auto& [name, tool] : tools_) {
    bj::array ops;
    for (auto& op : extract_operations(tool->parameters_schema())) ops.emplace_back(op);
    bj::object entry;
    entry.emplace("name", name);
    entry.emplace("label", tool->display_name());
    entry.emplace("description", tool->description());
    entry.emplace("operations", std::move(ops));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace nolva::agent::tools
