#include "agent/tools/meta/conversation_kind_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "agent/definitions/json_codecs.hpp"
#include "agent/hooks/types.hpp"
#include "agent/text.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "util/json.hpp"

namespace nolva::agent::tools::meta {
namespace {

struct GetData {
  std::string id;
  static constexpr std::string_view kRecordName = "GetData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&GetData::id>("id").required()};
  }
};

struct ProposeKindData {
  boost::json::value definition;
  std::string rationale;
  static constexpr std::string_view kRecordName = "ProposeData";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = ProposeKindData;
    return std::tuple{field<&R::definition, hooks::AnyJsonCodec>("definition").required(),
                      field<&R::rationale>("rationale").required()};
  }
};

}  // namespace
}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {

void Codec<agent::tools::meta::KindOp>::read(const bj::value& v, agent::tools::meta::KindOp& out,
                                             Reader& r) {
  using namespace agent::tools::meta;
  static constexpr std::array<std::string_view, 3> kOps = {"list", "get", "propose"};
  const auto item = read_typed_item(v, kOps, false, r);
  out.op = static_cast<KindOp::Op>(item.op);
  switch (out.op) {
    case KindOp::Op::List:
      require_no_data(item.data, r);
      break;
    case KindOp::Op::Get:
      if (item.data == nullptr) r.fail("missing field `data`");
      out.id = read_item_data<GetData>(*item.data, r).id;
      break;
    case KindOp::Op::Propose: {
      if (item.data == nullptr) r.fail("missing field `data`");
      auto p = read_item_data<ProposeKindData>(*item.data, r);
      out.definition = std::move(p.definition);
      out.rationale = std::move(p.rationale);
      break;
    }
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::meta {

namespace bj = boost::json;

namespace {

std::string text_of(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string ConversationKindOps::description() const {
  return "ConversationKind 元工具:list 看可选预设(选 SubAgent 的 conversation_extends 用); get "
         "取单个预设完整内容(决定 inline 覆盖时用);propose 提议新预设(走 approval)。装配 SubAgent "
         "涉及对话配置时,**第一步必须 list**,再据 when_to_use 选 id。";
}

bj::value ConversationKindOps::parameters_schema() const {
  bj::object type_prop{
      {"type", "string"},
      {"enum", bj::array{"list", "get", "propose"}},
      {"description",
       "list: 列出所有预设(无参数,data 可省略)。get: 取单个预设完整内容,data = {id(str,必填)}。"
       "propose: 提议新预设走 approval,data = {definition(object,必填,完整 ConversationKind), "
       "rationale(str,必填,为什么需要新预设)}"}};
  bj::object data_prop{{"type", "object"}, {"description", "与 type 对应的数据"}};
  bj::object item{
      {"type", "object"},
      {"required", bj::array{"type"}},
      {"properties", bj::object{{"type", std::move(type_prop)}, {"data", std::move(data_prop)}}}};
  bj::object items{
      {"type", "array"}, {"description", "操作列表(可批量)"}, {"items", std::move(item)}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", std::move(items)}}},
                    {"required", bj::array{"items"}}};
}

boost::asio::awaitable<ToolResult> ConversationKindOps::execute(bj::value args,
                                                                const AgentContext&) {
  const auto items = parse_items<KindOp>(args);
  auto blocks = collect_item_texts(items, [&](const KindOp& op) { return run_item(op); });
  if (!blocks) co_return std::move(blocks.error());
  co_return ToolResult::success(numbered(*blocks, "\n\n"));
}

std::expected<std::string, std::string> ConversationKindOps::run_item(const KindOp& op) const {
  switch (op.op) {
    case KindOp::Op::List:
      return list();
    case KindOp::Op::Get:
      return get(op.id);
    case KindOp::Op::Propose:
      return propose(op);
  }
  return std::unexpected("unknown operation");
}

std::string ConversationKindOps::list() const {
  auto summaries = registry_->list_summaries();
  if (summaries.empty()) return "(尚无 ConversationKind 预设可用,系统应至少装载 builtin 三个)";
  std::sort(summaries.begin(), summaries.end(), [](const bj::object& a, const bj::object& b) {
    return text_of(a, "id") < text_of(b, "id");
  });
  std::string out = "可选 ConversationKind 预设(选最匹配的填到 conversation_extends):\n\n";
  for (const auto& s : summaries) {
    const auto* id = s.if_contains("id");
    out += fmt::format("- `{}` ({})\n  when_to_use: {}\n",
                       id != nullptr && id->is_string() ? text_of(s, "id") : "?",
                       text_of(s, "display_name"), text_of(s, "when_to_use"));
    if (const auto not_use = text_of(s, "when_not_to_use"); !not_use.empty()) {
      out += fmt::format("  when_not_to_use: {}\n", not_use);
    }
    const auto* examples = s.if_contains("examples");
    if (examples != nullptr && examples->is_array() && !examples->get_array().empty()) {
      std::vector<std::string> texts;
      for (const auto& e : examples->get_array()) {
        if (e.is_string()) texts.emplace_back(e.get_string());
      }
      out += fmt::format("  examples: {}\n", fmt::join(texts, " / "));
    }
    out += "\n";
  }
  out +=
      "若所有预设都不合适,可省略 conversation_extends 写完整 inline conversation 块 —— 这会触发 "
      "approval。新建预设请用 propose 操作。";
  return out;
}

std::expected<std::string, std::string> ConversationKindOps::get(const std::string& id) const {
  const auto* kind = registry_->get(id);
  if (kind == nullptr) {
    return std::unexpected(
        fmt::format("ConversationKind '{}' 不存在;可用:[{}]。请先 list 确认 id。", id,
                    fmt::join(registry_->ids(), ", ")));
  }
  return fmt::format("ConversationKind '{}' 完整内容:\n```json\n{}\n```", id,
                     util::json::dump_pretty(agent::json::to_value(*kind)));
}

std::expected<std::string, std::string> ConversationKindOps::propose(const KindOp& op) const {
  if (trim_space(op.rationale).empty()) {
    return std::unexpected(
        "propose: rationale 必填,要说明为什么现有 preset 不够、retention/compaction 选项的依据");
  }
  auto kind = conversation_kind::loader::kind_from_value(op.definition);
  if (!kind) {
    return std::unexpected(
        fmt::format("propose: definition 不是合法 ConversationKind JSON: {}", kind.error()));
  }
  if (auto valid = kind->validate(); !valid) {
    return std::unexpected(fmt::format("propose: validation 失败: {}", valid.error()));
  }
  return fmt::format(
      "propose 已收到(id='{}',version={})。当前版本暂未连接 ApprovalService,待 wiring 完成后会写 "
      "approval_requests 走用户审批流程。\nrationale: {}",
      kind->id, kind->version, op.rationale);
}

}  // namespace nolva::agent::tools::meta
