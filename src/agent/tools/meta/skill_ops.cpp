#include "agent/tools/meta/skill_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "agent/text.hpp"
#include "agent/tools/items.hpp"
#include "agent/tools/meta/items_loop.hpp"
#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::agent::tools::meta {
namespace {

struct ReadData {
  std::string skill_id;
  static constexpr std::string_view kRecordName = "ReadData";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ReadData::skill_id>("skill_id").required()};
  }
};

struct GrepData {
  std::string pattern;
  std::optional<std::string> scope;
  std::optional<bool> case_sensitive;
  std::optional<bool> is_regex;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> context_lines;
  static constexpr std::string_view kRecordName = "GrepData";
  static constexpr auto record_fields() {
    using util::json::field;
    using util::json::Usize;
    using R = GrepData;
    return std::tuple{field<&R::pattern>("pattern").required(),
                      field<&R::scope>("scope"),
                      field<&R::case_sensitive>("case_sensitive"),
                      field<&R::is_regex>("is_regex"),
                      field<&R::limit, Usize>("limit"),
                      field<&R::context_lines, Usize>("context_lines")};
  }
};

struct ShowData {
  std::string id;
  std::optional<std::uint64_t> window;
  static constexpr std::string_view kRecordName = "ShowData";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ShowData::id>("id").required(),
                      field<&ShowData::window, util::json::Usize>("window")};
  }
};

}  // namespace
}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {

void Codec<agent::tools::meta::SkillItem>::read(const bj::value& v,
                                                agent::tools::meta::SkillItem& out, Reader& r) {
  using namespace agent::tools::meta;
  using Op = SkillItem::Op;
  if (!v.is_object()) {
    r.fail(
        "skill_ops item 必须是 object,形如 {\"type\":\"list\"} 或 "
        "{\"type\":\"read\",\"data\":{\"skill_id\":\"...\"}}");
  }
  const auto& obj = v.get_object();
  const auto* type = obj.if_contains("type");
  if (type == nullptr || !type->is_string())
    r.fail("skill_ops item 缺少 `type` 字段(允许值:list/read)");
  const std::string_view name = type->get_string();
  const auto* data = obj.if_contains("data");
  const bool no_data = data == nullptr || data->is_null();
  if (name == "list") {
    out.op = Op::List;
  } else if (name == "read") {
    if (no_data) r.fail("skill_ops.read 需要 data: {skill_id: string}");
    out.op = Op::Read;
    out.skill_id = read_item_data<ReadData>(*data, r).skill_id;
  } else if (name == "grep") {
    if (no_data) {
      r.fail(
          "skill_ops.grep 需要 data: {pattern: string, scope?, case_sensitive?, is_regex?, "
          "limit?, context_lines?}");
    }
    auto g = read_item_data<GrepData>(*data, r);
    out.op = Op::Grep;
    out.pattern = std::move(g.pattern);
    out.scope = std::move(g.scope);
    out.case_sensitive = g.case_sensitive;
    out.is_regex = g.is_regex;
    out.limit = g.limit;
    out.context_lines = g.context_lines;
  } else if (name == "show") {
    if (no_data) r.fail("skill_ops.show 需要 data: {id: string, window?: number}");
    auto s = read_item_data<ShowData>(*data, r);
    out.op = Op::Show;
    out.id = std::move(s.id);
    out.window = s.window;
  } else {
    r.fail(fmt::format("skill_ops item type 未知:`{}`(允许:list / read / grep / show)", name));
  }
}

}  // namespace nolva::util::json

namespace nolva::agent::tools::meta {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("skill_ops"); }

constexpr std::size_t kReadCapBytes = 30'000;

bool admitted(const std::vector<std::string>& whitelist, std::string_view id) {
  return std::any_of(whitelist.begin(), whitelist.end(),
                     [&](const std::string& w) { return w == "*" || w == id; });
}

std::size_t char_boundary_at_or_below(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string normalise(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) out.push_back(static_cast<char>(std::tolower(u)));
  }
  return out;
}

std::size_t longest_common_substring(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  std::size_t best = 0;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
      best = std::max(best, cur[j]);
    }
    std::swap(prev, cur);
  }
  return best;
}

std::string did_you_mean(std::string_view requested,
                         const std::vector<const skills::Skill*>& visible) {
  const auto wanted = normalise(requested);
  if (wanted.empty()) return {};
  const skills::Skill* best = nullptr;
  std::size_t best_score = 0;
  for (const auto* s : visible) {
    const auto candidate = normalise(s->id);
    if (candidate.empty()) continue;
    const bool contained =
        candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos;
    const auto common = longest_common_substring(wanted, candidate);
    const std::size_t score = contained ? 80 + std::min<std::size_t>(common, 20)
                                        : common * 100 / std::max(wanted.size(), candidate.size());
    if (!contained && score < 60) continue;
    if (best == nullptr || score > best_score) {
      best = s;
      best_score = score;
    }
  }
  if (best == nullptr) return {};
  return fmt::format(
      "提示：是不是想 read `{}`？（注意 skill_id 不是工具名——`subagent_ops` "
      "这种是工具，`subagent-dispatch` 才是 skill。）",
      best->id);
}

std::optional<std::uint64_t> line_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> skill_whitelist(const types::AgentContext& ctx) {
  std::vector<std::string> out;
  const auto* v = ctx.meta("skills");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

std::string cap_skill_rendering(const skills::Skill* skill, std::string rendered) {
  if (rendered.size() <= kReadCapBytes) return rendered;
  std::size_t cut = rendered.find("\n## 子文档");
  if (cut == std::string::npos || cut <= 2'000) {
    cut = rendered.find("\n## ", char_boundary_at_or_below(rendered, 8'000));
    if (cut == std::string::npos) cut = char_boundary_at_or_below(rendered, 12'000);
  }
  const std::string head(util::trim_end(std::string_view(rendered).substr(0, cut)));
  std::string notice;
  if (skill != nullptr && !skill->subdocs.empty()) {
    std::vector<std::string> ids;
    for (const auto& sub : skill->subdocs) ids.push_back(fmt::format("{}/{}", skill->id, sub));
    std::vector<std::string> lines;
    for (const auto& id : ids) lines.push_back(fmt::format("  - `{}`", id));
    notice = fill_placeholders(
        "\n\n---\n\n⚠️ **本 skill 内容过大（原始 {} KB，已截断到 {} "
        "KB）。**\n上方是 "
        "SKILL.md "
        "路由表，**按表里的「任务关键词→必读」找到具体 sub-doc 再 read**。\n可读的 sub-doc id "
        "列表：\n{}\n例：`skill_ops.read({\"skill_id\":\"{}\"})` 拿单个 sub-doc 完整内容（< 30 "
        "KB）。",
        {std::to_string(rendered.size() / 1024), std::to_string(head.size() / 1024),
         fmt::format("{}", fmt::join(lines, "\n")), ids.front()});
  }
  log()->info(
      "skill body trimmed to SKILL.md head; LLM should narrow with subdoc id skill_id={} "
      "original_bytes={} trimmed_bytes={}",
      skill != nullptr ? skill->id : "", rendered.size(), head.size());
  return head + notice;
}

std::string SkillOps::description() const {
  return "技能加载：list 列出当前 agent 可用的 skills，read 加载某个 skill 的完整指引。调用任何业务"
         "工具前必须先 read 对应 skill；同一 turn 内已 read 过的 skill 不要重复 read。\n"
         "⚠️ **必须用 items 信封**（跟所有 _ops 工具一致）：\n"
         "- 列表：{\"items\":[{\"type\":\"list\"}]}\n"
         "- 读取：{\"items\":[{\"type\":\"read\",\"data\":{\"skill_id\":\"web-automation\"}}]}\n"
         "- 批量：{\"items\":[{\"type\":\"read\",\"data\":{\"skill_id\":\"a\"}},{\"type\":\"read\","
         "\"data\":{\"skill_id\":\"b\"}}]}\n"
         "字段是 `type` 不是 `op`；`skill_id` 必须放在 `data` 里。";
}

bj::value SkillOps::parameters_schema() const {
  bj::object type_prop;
  type_prop["type"] = "string";
  type_prop["enum"] = bj::array{"list", "read", "grep", "show"};
  type_prop["description"] =
      "list: 列出可用 skills（data 可省略）。\n"
      "read: 读取一个 skill 的完整内容，data = {skill_id(str,必填)}；也接受 `<父skill>/<子文档>` "
      "形式的路径，会自动解析为父 skill（父 skill 内容已包含全部子文档）。\n"
      "grep: 在可见 skills 的正文中搜索，data = {pattern(str,必填), scope(str,可选,限定某个 "
      "skill_id), case_sensitive(bool,默认 false), is_regex(bool,默认 false), limit(int,默认 "
      "20，最大 100), context_lines(int,默认 0，最大 5)}，返回命中的 skill_id、行号与上下文。\n"
      "show: 按标识查看 skill 或其中一段，data = {id(str,必填): `<skill_id>`、`skill:<skill_id>` "
      "或 `skill:<skill_id>#<行号>`, window(int,默认 20，最大 200): 行号附近展示的行数}。";
  bj::object data_prop{{"type", "object"}, {"description", "与 type 对应的数据"}};
  bj::object item{
      {"type", "object"},
      {"required", bj::array{"type"}},
      {"properties", bj::object{{"type", std::move(type_prop)}, {"data", std::move(data_prop)}}}};
  bj::object items{
      {"type", "array"}, {"description", "skill 元工具操作列表"}, {"items", std::move(item)}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", std::move(items)}}},
                    {"required", bj::array{"items"}}};
}

boost::asio::awaitable<ToolResult> SkillOps::execute(bj::value args, const AgentContext& ctx) {
  const auto items = parse_items<SkillItem>(args);
  const auto whitelist = skill_whitelist(ctx);
  auto sections =
      collect_item_texts(items, [&](const SkillItem& item) { return run_item(item, whitelist); });
  if (!sections) co_return std::move(sections.error());
  ToolResult result;
  result.content = numbered(*sections, "\n\n");
  co_return result;
}

std::expected<std::string, std::string> SkillOps::run_item(
    const SkillItem& item, const std::vector<std::string>& whitelist) const {
  switch (item.op) {
    case SkillItem::Op::List:
      return list(whitelist);
    case SkillItem::Op::Read:
      return read(item.skill_id, whitelist);
    case SkillItem::Op::Grep:
      return grep(item, whitelist);
    case SkillItem::Op::Show:
      return show(item, whitelist);
  }
  return std::unexpected("unknown operation");
}

std::string SkillOps::list(const std::vector<std::string>& whitelist) const {
  const auto visible = registry_.visible_skills(whitelist);
  if (visible.empty())
    return "(本 agent 无任何业务 skill 可用；只能基于 sys prompt 中的 core 段直接回答)";
  std::string out = "可用 skills（按需 `read`）：\n";
  for (const auto* s : visible) {
    out += fmt::format("- `{}` — {}\n", s->id, s->description.empty() ? s->name : s->description);
  }
  return std::string(util::trim_end(out));
}

std::expected<std::string, std::string> SkillOps::read(
    const std::string& requested, const std::vector<std::string>& whitelist) const {
  if (requested.starts_with("core/")) {
    std::string doc = requested.substr(5);
    if (!doc.ends_with(".md")) doc += ".md";
    const auto it = registry_.core().find(doc);
    if (it != registry_.core().end()) {
      return fmt::format("skill: core/{}（协议文档，所有 agent 可读）\n\n{}", doc, it->second);
    }
  }
  std::string id = requested;
  if (!registry_.is_visible_to(id, whitelist)) {
    const auto slash = id.find('/');
    if (slash != std::string::npos) {
      const std::string parent = id.substr(0, slash);
      if (registry_.is_visible_to(parent, whitelist)) {
        log()->debug(
            "skill_id with slash path; auto-routed to parent skill requested={} resolved={}",
            requested, parent);
        id = parent;
      }
    }
  }
  const auto visible = registry_.visible_skills(whitelist);
  if (registry_.is_visible_to(id, whitelist)) {
    auto rendered = registry_.render_for_read(id);
    if (!rendered) return std::unexpected(fmt::format("skill '{}' 内容加载失败", id));
    const auto it = std::find_if(visible.begin(), visible.end(),
                                 [&](const skills::Skill* s) { return s->id == id; });
    return cap_skill_rendering(it == visible.end() ? nullptr : *it, std::move(*rendered));
  }

  std::vector<std::string> ids;
  for (const auto* s : visible) ids.push_back(s->id);
  const std::string available = ids.empty() ? "(空)" : fmt::format("{}", fmt::join(ids, ", "));
  const auto last_slash = requested.rfind('/');
  const std::string stem =
      last_slash == std::string::npos ? requested : requested.substr(last_slash + 1);
  std::vector<std::string> parents;
  for (const auto* p : registry_.find_parent_skills_of_subdoc(stem)) {
    if (registry_.is_visible_to(p->id, whitelist)) parents.push_back(fmt::format("`{}`", p->id));
  }
  std::string subdoc_hint;
  if (!parents.empty()) {
    subdoc_hint = fmt::format(
        "提示：`{}` 不是独立 skill，而是 {} 的子文档（`{}.md`），read 父 skill "
        "即可一次性拿到全部相关指引。",
        stem, fmt::join(parents, " / "), stem);
  }
  return std::unexpected(
      fmt::format("skill '{}' 对当前 agent 不可见或不存在；可用：[{}]。{}{}请先 list 确认。",
                  requested, available, subdoc_hint, did_you_mean(requested, visible)));
}

std::expected<std::string, std::string> SkillOps::grep(
    const SkillItem& item, const std::vector<std::string>& whitelist) const {
  skills::GrepOptions options;
  options.limit = item.limit;
  options.context_lines = item.context_lines;
  options.whitelist = whitelist;
  options.scope = item.scope;
  options.case_sensitive = item.case_sensitive.value_or(false);
  options.is_regex = item.is_regex.value_or(false);
  auto hits = registry_.grep(item.pattern, options);
  if (!hits) return std::unexpected(fmt::format("grep failed: {}", hits.error()));
  if (hits->empty()) return fmt::format("(no skill content matched `{}`)", item.pattern);
  std::string out = fmt::format("skill grep `{}` — {} hit(s):\n", item.pattern, hits->size());
  for (const auto& h : *hits) {
    out += fmt::format("\n- [skill:{}#{}]\n```\n{}\n```", h.skill_id, h.line_no, h.snippet);
  }
  return out;
}

std::expected<std::string, std::string> SkillOps::show(
    const SkillItem& item, const std::vector<std::string>& whitelist) const {
  std::string_view ref = trim_space(item.id);
  if (ref.starts_with("skill:")) ref.remove_prefix(6);
  std::optional<std::uint64_t> line;
  const auto hash = ref.find('#');
  if (hash != std::string_view::npos) {
    line = line_number(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  const std::string id(trim_space(ref));
  if (id.empty()) return std::unexpected("empty skill id");
  if (!admitted(whitelist, id)) {
    return std::unexpected(
        fmt::format("skill `{}` not visible to this agent (not in whitelist)", id));
  }
  const auto it = registry_.skills().find(id);
  if (it == registry_.skills().end())
    return std::unexpected(fmt::format("skill `{}` not found", id));
  const auto& skill = it->second;
  if (!line || *line == 0) {
    return fmt::format("skill: {}\nname: {}\ndescription: {}\n\n{}", id, skill.name,
                       skill.description, skill.body);
  }
  std::vector<std::string_view> lines;
  std::string_view body = skill.body;
  for (;;) {
    const auto nl = body.find('\n');
    lines.push_back(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  const std::uint64_t n = lines.size();
  std::uint64_t w = std::min<std::uint64_t>(item.window.value_or(20), 200);
  if (w == 0) w = 1;
  const std::uint64_t centre = std::min(*line, n) - 1;
  const std::uint64_t from = centre >= w / 2 ? centre - w / 2 : 0;
  const std::uint64_t to = std::min(n - 1, centre + (w + 1) / 2);
  std::vector<std::string_view> shown(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                      lines.begin() + static_cast<std::ptrdiff_t>(to + 1));
  return fmt::format("skill: {} (lines {}-{} of {})\n\n{}", id, from + 1, to + 1, n,
                     fmt::join(shown, "\n"));
}

}  // namespace nolva::agent::tools::meta
