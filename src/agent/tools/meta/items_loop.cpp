#include "agent/tools/meta/items_loop.hpp"

#include <fmt/format.h>

#include "agent/text.hpp"

namespace nolva::agent::tools::meta {

ToolResult item_refused(std::size_t index, ToolResult result) {
  result.content = fmt::format("[{}] {}", index, result.content);
  return result;
}

ToolResult item_failed(std::size_t index, std::string_view message) {
  return ToolResult::error(fmt::format("[{}] {}", index, message));
}

std::string numbered(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += fmt::format("[{}] {}", i, texts[i]);
  }
  return out;
}

std::string numbered(std::span<const ToolResult> results, std::string_view separator) {
  std::vector<std::string> texts;
  texts.reserve(results.size());
  for (const auto& r : results) texts.push_back(r.content);
  return numbered(texts, separator);
}

RunFacts run_facts(const AgentContext& ctx) {
  return RunFacts{ctx.identity_id, ctx.meta_string("agent_id").value_or(""),
                  ctx.meta_string("conversation_id")};
}

approval::NewApproval draft_request(const RunFacts& facts, std::string title, std::string context,
                                    std::string question, std::string kind, std::string payload,
                                    std::string options_json) {
  approval::NewApproval a;
  a.identity_id = facts.identity;
  a.agent_id = facts.agent_id;
  a.conversation_id = facts.conversation_id;
  a.title = std::move(title);
  a.context = std::move(context);
  a.question = std::move(question);
  a.kind = std::move(kind);
  a.payload = std::move(payload);
  a.options = std::move(options_json);
  a.target.scope_conversation_id = facts.conversation_id;
  return a;
}

std::string context_with_intent(const std::optional<std::string>& intent, std::string preview) {
  if (!intent) return preview;
  const auto trimmed = trim_space(*intent);
  if (trimmed.empty()) return preview;
  return fmt::format("### 用户原始需求\n\n{}\n\n---\n\n{}", trimmed, preview);
}

TypedItem read_typed_item(const boost::json::value& v, std::span<const std::string_view> ops,
                          bool data_required, util::json::Reader& r) {
  const boost::json::value* type = nullptr;
  TypedItem item;
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty() || (data_required && arr.size() < 2) || arr.size() > 2) {
      r.fail(fmt::format("invalid length {}, expected a [type, data] pair", arr.size()));
    }
    type = &arr[0];
    if (arr.size() == 2) item.data = &arr[1];
  } else if (v.is_object()) {
    const auto& obj = v.get_object();
    for (std::string_view key : {"type", "data"}) {
      if (r.repeated(obj, key)) r.fail(fmt::format("duplicate field `{}`", key));
    }
    type = obj.if_contains("type");
    item.data = obj.if_contains("data");
    if (type == nullptr) r.fail("missing field `type`");
    if (item.data == nullptr && data_required) r.fail("missing field `data`");
  } else {
    r.fail_type(v, "an item {type, data}");
  }
  util::json::Reader::Step step(r, "type");
  if (!type->is_string()) r.fail_type(*type, "a string");
  const std::string_view name = type->get_string();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] == name) {
      item.op = i;
      return item;
    }
  }
  r.fail(fmt::format("unknown variant `{}`, {}", name, util::json::one_of(ops, "")));
}

void require_no_data(const boost::json::value* data, util::json::Reader& r) {
  if (data == nullptr || data->is_null()) return;
  util::json::Reader::Step step(r, "data");
  r.fail_type(*data, "null");
}

void require_object_data(const boost::json::value* data, util::json::Reader& r) {
  util::json::Reader::Step step(r, "data");
  if (data == nullptr) r.fail("missing field `data`");
  if (!data->is_object()) r.fail_type(*data, "a map");
}

boost::json::object items_envelope_schema(std::span<const std::string_view> ops,
                                          std::string_view guide) {
  namespace bj = boost::json;
  bj::array names;
  for (auto op : ops) names.emplace_back(op);
  bj::object type_prop{{"type", "string"}, {"enum", std::move(names)}, {"description", guide}};
  bj::object data_prop{{"type", "object"}, {"description", "与 type 对应的数据"}};
  bj::object item{
      {"type", "object"},
      {"required", bj::array{"type", "data"}},
      {"properties", bj::object{{"type", std::move(type_prop)}, {"data", std::move(data_prop)}}}};
  bj::object items{
      {"type", "array"}, {"description", "操作列表，依次执行"}, {"items", std::move(item)}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", std::move(items)}}},
                    {"required", bj::array{"items"}}};
}

}  // namespace nolva::agent::tools::meta
