#include "memory/memory_ops.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "agent/tools/meta/items_loop.hpp"
#include "log/logging.hpp"
#include "memory/keyword_fallback.hpp"
#include "memory/recall.hpp"
#include "memory/unicode.hpp"
#include "runtime/blocking.hpp"

namespace nolva::util::json {

void Codec<memory::tools::MemoryItem>::read(const bj::value& v, memory::tools::MemoryItem& out,
                                            Reader& r) {
  using memory::tools::MemoryItem;
  using namespace agent::tools::meta;
  static constexpr std::array<std::string_view, 6> kOps = {"save",   "update", "list",
                                                           "search", "delete", "get"};
  const auto item = read_typed_item(v, kOps, true, r);
  out.op = static_cast<MemoryItem::Op>(item.op);
  switch (out.op) {
    case MemoryItem::Op::Save:
      out.save = read_item_data<memory::tools::SaveData>(*item.data, r);
      break;
    case MemoryItem::Op::Update:
      out.update = read_item_data<memory::tools::UpdateData>(*item.data, r);
      break;
    case MemoryItem::Op::List:
      out.list = read_item_data<memory::tools::ListData>(*item.data, r);
      break;
    case MemoryItem::Op::Search:
      out.search = read_item_data<memory::tools::SearchData>(*item.data, r);
      break;
    case MemoryItem::Op::Delete:
    case MemoryItem::Op::Get:
      out.id = read_item_data<memory::tools::IdData>(*item.data, r);
      break;
  }
}

}  // namespace nolva::util::json

namespace nolva::memory::tools {

namespace bj = boost::json;
namespace mem = db::memories;
using agent::tools::AgentContext;
using agent::tools::ToolResult;

namespace {

auto log() { return logging::get("agent::tools::nolvaai::memory"); }

constexpr std::string_view kMissingItems = "缺少必填参数 items（数组）";

constexpr std::array<std::string_view, 6> kTypeLines = {
    "save: 保存新记忆。data = {name(str,必填): 记忆标题, description(str,必填): 一行摘要用于检索匹配, "
    "memory_type(str,必填,enum:user|feedback|project|reference|business|preference): 分类, "
    "content(str,必填): 记忆正文Markdown}",
    "update: 更新已有记忆。data = {id(str,必填): 记忆ID, name(str,必填): 新标题, description(str,必填): "
    "新摘要, memory_type(str,必填,enum:user|feedback|project|reference|business|preference): 分类, "
    "body(str,必填): 新正文}",
    "list: 列出记忆。data = {limit(int,可选,默认20): 返回条数, "
    "memory_type(str,可选,enum:user|feedback|project|reference|business|preference): 按类型筛选}",
    "search: 搜索记忆。先用 LLM 从当前账号记忆清单里挑选相关 ID（偏保守）；若 LLM "
    "未选中任何条则兜底：在 name/description 里做不区分大小写的子串匹配。兜底不按空格拆英文短语——整段 "
    "query 视为一段；仅在出现分隔符时拆开：逗号/分号/竖线/换行/制表，以及中文顿号、全角逗号。例：English "
    "phrase with spaces 整段匹配；topic_a,topic_b,xhs 拆成多段取命中数。data = "
    "{query(str,必填): 关键词或自然语言描述（整段传给 LLM）, limit(int,可选,默认5): 返回条数}",
    "delete: 删除记忆。data = {id(str,必填): 记忆ID}",
    "get: 按 ID 直接读单条记忆全文 (用于回读 retrieval pipeline 输出的 material id)。data = "
    "{id(str,必填): 记忆ID, 接受 mem_xxx 裸 id 或 mem:mem_xxx 完整格式}"};

ToolResult not_found(std::string_view what) { return ToolResult::error(what); }

// "[i] " in front of a failing item's text; "Error: " in front of a failure's message.
ToolResult stopped_at(std::size_t i, ToolResult r) {
  r.content = fmt::format("[{}] {}", i, r.content);
  return r;
}
ToolResult failed_at(std::size_t i, std::string_view message) {
  return stopped_at(i, ToolResult::error(message));
}

}  // namespace

MemoryOps::MemoryOps(std::shared_ptr<mem::MemoryStore> store,
                     std::shared_ptr<agent::runner::TurnModel> model)
    : store_(std::move(store)), model_(std::move(model)) {}

std::string MemoryOps::description() const {
  return "持久记忆管理，items 按列表顺序依次执行。type: save | update | list | search | "
         "delete。memory_type 可选: user(用户画像) | feedback(行为纠正) | project(项目) | "
         "reference(外部引用) | business(商业数据) | preference(操作偏好)";
}

bj::value MemoryOps::parameters_schema() const {
  bj::array ops;
  for (const char* op : {"save", "update", "list", "search", "delete", "get"}) ops.emplace_back(op);
  std::string guide;
  for (std::size_t i = 0; i < kTypeLines.size(); ++i) {
    if (i > 0) guide += '\n';
    guide += kTypeLines[i];
  }
  bj::object type{{"type", "string"}, {"enum", std::move(ops)}, {"description", guide}};
  bj::object data{{"type", "object"}, {"description", "与 type 对应；list 可为空对象"}};
  bj::object item{{"type", "object"},
                  {"required", bj::array{"type", "data"}},
                  {"properties", bj::object{{"type", std::move(type)}, {"data", std::move(data)}}}};
  bj::object items{{"type", "array"},
                   {"description", "按顺序执行的记忆操作列表"},
                   {"items", std::move(item)}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", std::move(items)}}},
                    {"required", bj::array{"items"}}};
}

boost::asio::awaitable<ToolResult> MemoryOps::execute(bj::value args, const AgentContext& ctx) {
  const bj::array* items = nullptr;
  if (const auto* o = args.if_object()) {
    if (const auto* v = o->if_contains("items")) items = v->if_array();
  }
  if (items == nullptr) co_return ToolResult::error(kMissingItems);
  const std::string identity = ctx.identity_id;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < items->size(); ++i) {
    bj::value copy = (*items)[i];
    if (auto* o = copy.if_object()) {
      const auto* type = o->if_contains("type");
      if (type && type->is_string() && type->as_string() == "list" && !o->contains("data")) {
        (*o)["data"] = bj::object{};
      }
    }
    auto item = util::json::read<MemoryItem>(copy);
    if (!item) {
      co_return failed_at(i, fmt::format("参数无效: {}\n有效 type: save | update | list | search | "
                                         "delete\n你发送的参数: {}",
                                         item.error().text(), bj::serialize(copy)));
    }
    ToolResult result;
    try {
      result = co_await run_item(*item, identity);
    } catch (const std::exception& e) {
      co_return failed_at(i, e.what());
    }
    if (result.is_error) co_return stopped_at(i, std::move(result));
    lines.push_back(fmt::format("[{}] {}", i, result.content));
  }
  co_return ToolResult::success(fmt::format("{}", fmt::join(lines, "\n")));
}

boost::asio::awaitable<ToolResult> MemoryOps::run_item(const MemoryItem& item,
                                                       const std::string& identity) {
  using Op = MemoryItem::Op;
  auto store = store_;
  switch (item.op) {
    case Op::Save: {
      mem::NewMemory m{identity, item.save.name, item.save.description, item.save.content,
                       mem::memory_type_from_str(item.save.memory_type)};
      const auto saved = co_await runtime::blocking([&] { return store->insert(m); });
      co_return ToolResult::success(fmt::format("已保存，id={}", saved.id));
    }
    case Op::Update: {
      // The kind maps as on save, so an update never stores a kind the store does not know.
      const auto& u = item.update;
      const std::string type(mem::memory_type_text(mem::memory_type_from_str(u.memory_type)));
      const bool changed = co_await runtime::blocking(
          [&] { return store->update(identity, u.id, u.name, u.description, u.body, type); });
      if (!changed) co_return not_found("not found");
      co_return ToolResult::success("已更新");
    }
    case Op::List: {
      const auto limit = static_cast<std::int64_t>(
          std::min<std::uint64_t>(item.list.limit.value_or(20), INT64_MAX));
      auto headers =
          co_await runtime::blocking([&] { return store->scan_headers(identity, limit); });
      if (item.list.memory_type && !item.list.memory_type->empty()) {
        std::erase_if(headers,
                      [&](const auto& h) { return h.memory_type != *item.list.memory_type; });
      }
      const std::string text = mem::format_manifest(headers);
      co_return ToolResult::success(text.empty() ? std::string("(无记忆)") : text);
    }
    case Op::Search: {
      const std::size_t limit = item.search.limit.value_or(5);
      auto search = recall::find_relevant_memories(store, model_, identity, item.search.query,
                                                   recall::SurfacedIds{});
      auto recalled = co_await std::move(search);
      std::vector<mem::Memory> found = std::move(recalled.memories);
      if (found.empty()) {
        try {
          found = co_await runtime::blocking([&] {
            return keyword::keyword_fallback_memories(*store, identity, item.search.query, limit);
          });
          if (!found.empty()) {
            log()->info(
                "memory_ops.search: LLM selected none — substring fallback matched "
                "identity_id={} query={} count={}",
                identity, item.search.query, found.size());
          }
        } catch (const std::exception& e) {
          log()->warn("memory_ops.search substring fallback failed identity_id={} error={}",
                      identity, e.what());
          found.clear();
        }
      }
      if (found.size() > limit) found.resize(limit);
      if (found.empty()) co_return ToolResult::success("(无匹配记忆)");
      std::vector<std::string> lines;
      for (const auto& m : found) {
        lines.push_back(fmt::format("- [{}] {} ({}): {}", m.memory_type, m.name, m.id, m.description));
      }
      co_return ToolResult::success(fmt::format("{}", fmt::join(lines, "\n")));
    }
    case Op::Delete: {
      const bool removed =
          co_await runtime::blocking([&] { return store->remove(identity, item.id.id); });
      if (!removed) co_return not_found("not found");
      co_return ToolResult::success("已删除");
    }
    case Op::Get: {
      std::string id(unicode::trim(item.id.id));
      if (id.size() > 3 && id.starts_with("mem:")) id.erase(0, 4);
      auto read = co_await runtime::blocking(
          [&] { return store->read_selected(identity, std::vector<std::string>{id}); });
      if (read.empty()) {
        co_return ToolResult::error(fmt::format("memory id `{}` not found", id));
      }
      const auto& m = read.front();
      ToolResult r;
      r.content = fmt::format("id: {}\nname: {}\ntype: {}\ndescription: {}\nupdated_at: {}\n\n--- content ---\n{}",
                              m.id, m.name, m.memory_type, m.description, m.updated_at, m.content);
      co_return r;
    }
  }
  co_return ToolResult::error("unknown operation");
}

}  // namespace nolva::memory::tools
