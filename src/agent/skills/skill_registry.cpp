#include "agent/skills/skill_registry.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::agent::skills {

namespace {

auto logger() { return logging::get("agent::skills"); }

constexpr std::string_view kHostApiPlaceholder = "<!-- @generated:host-api-reference -->";
constexpr int kMaxIncludeDepth = 3;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string join_body(const std::vector<std::string_view>& lines, std::size_t from) {
  while (from < lines.size() && util::trim(lines[from]).empty()) ++from;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

struct Frontmatter {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> when_to_use;
  std::vector<std::string> tools;
  std::vector<std::string> agents;
  std::optional<std::uint32_t> version;
};

std::optional<std::string> yaml_text(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return std::nullopt;
  if (!n.IsScalar())
    throw std::runtime_error(fmt::format("{}: invalid type, expected a string", key));
  return n.as<std::string>();
}

std::vector<std::string> yaml_list(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) {
    throw std::runtime_error(fmt::format("{}: invalid type: {}, expected a sequence", key,
                                         n.IsScalar() ? "string" : "map"));
  }
  std::vector<std::string> out;
  for (const auto& e : n) {
    if (!e.IsScalar())
      throw std::runtime_error(fmt::format("{}: invalid type, expected a string", key));
    out.push_back(e.as<std::string>());
  }
  return out;
}

// Reads the YAML front matter; throws with the reader's message on failure.
Frontmatter parse_frontmatter(const std::string& yaml) {
  const YAML::Node root = YAML::Load(yaml);
  Frontmatter fm;
  if (!root || root.IsNull()) return fm;
  if (!root.IsMap()) throw std::runtime_error("invalid type: expected a mapping");
  fm.id = yaml_text(root, "id");
  fm.name = yaml_text(root, "name");
  fm.description = yaml_text(root, "description");
  fm.when_to_use = yaml_text(root, "when_to_use");
  fm.tools = yaml_list(root, "tools");
  fm.agents = yaml_list(root, "agents");
  if (const auto v = yaml_text(root, "version")) {
    std::uint32_t n = 0;
    const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) {
      throw std::runtime_error(fmt::format("version: invalid value: {}, expected u32", *v));
    }
    fm.version = n;
  }
  return fm;
}

// Whether the front matter of a split file reads; used for included files.
bool frontmatter_reads(const std::string& yaml) {
  try {
    (void)parse_frontmatter(yaml);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const RE2& include_re() {
  static const RE2 re(R"((?m)^[ \t]*@include[ \t]+\./([^\s]+)[ \t]*$)");
  return re;
}

std::string one_line(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

bool admits(const std::vector<std::string>& whitelist, std::string_view id) {
  return std::any_of(whitelist.begin(), whitelist.end(),
                     [&](const std::string& w) { return w == "*" || w == id; });
}

void load_core(const embedded::EmbeddedTree& tree, std::map<std::string, std::string>& core) {
  if (!tree.is_dir("core") || tree.file("core")) {
    logger()->warn("skills/core directory missing from embedded bundle");
    return;
  }
  for (const auto& e : tree.children("core")) {
    if (e.is_dir || !e.name.ends_with(".md")) continue;
    const std::string path = "core/" + e.name;
    const auto data = tree.file(path);
    if (!data || !util::is_valid_utf8(*data)) {
      logger()->warn("core file is not utf-8; skipped path={}", path);
      continue;
    }
    core.insert_or_assign(e.name, std::string(util::trim(*data)));
  }
}

void load_business_skills(const embedded::EmbeddedTree& tree, const HostApiReference& host_api,
                          std::unordered_map<std::string, Skill>& skills) {
  for (const auto& folder : tree.children("")) {
    if (!folder.is_dir || folder.name == "core") continue;
    const auto data = tree.file(folder.name + "/SKILL.md");
    if (!data) {
      logger()->warn("skill folder missing SKILL.md; skipped folder={}", folder.name);
      continue;
    }
    if (!util::is_valid_utf8(*data)) {
      logger()->warn("SKILL.md is not utf-8; skipped folder={}", folder.name);
      continue;
    }
    const SplitMarkdown split = split_front_matter(*data);
    Frontmatter fm;
    std::string body = split.body;
    if (split.front_matter) {
      try {
        fm = parse_frontmatter(*split.front_matter);
      } catch (const std::exception& e) {
        logger()->warn("skill frontmatter parse failed; using raw body folder={} error={}",
                       folder.name, e.what());
        fm = Frontmatter{};
        body = std::string(*data);
      }
    }
    Skill s;
    s.id = fm.id.value_or(folder.name);
    s.name = fm.name.value_or(s.id);
    s.description = fm.description.value_or("");
    s.when_to_use = fm.when_to_use.value_or("");
    s.tools = std::move(fm.tools);
    s.agents = std::move(fm.agents);
    s.version = fm.version.value_or(1);
    s.body = expand_includes(body, tree, folder.name, 0);
    if (s.body.find(kHostApiPlaceholder) != std::string::npos) {
      const std::string ref(util::trim_end(host_api ? host_api() : std::string()));
      std::string replaced;
      std::size_t pos = 0;
      for (std::size_t at; (at = s.body.find(kHostApiPlaceholder, pos)) != std::string::npos;) {
        replaced.append(s.body, pos, at - pos);
        replaced += ref;
        pos = at + kHostApiPlaceholder.size();
      }
      replaced.append(s.body, pos);
      s.body = std::move(replaced);
    }
    walk_subdoc_stems(tree, folder.name, s.subdocs);
    std::sort(s.subdocs.begin(), s.subdocs.end());
    std::string id = s.id;
    skills.insert_or_assign(std::move(id), std::move(s));
  }
}

// Stands in until the pipeline host modules provide their generated table.
std::string default_host_api_reference() {
  return "## host API 参考(自动生成,与代码同源)\n\n"
         "（当前构建未注册任何 host 模块；以 `js_pipeline_ops` 的 schema 与报错提示为准。）";
}

struct GlobalCell {
  std::mutex provider_mutex;
  HostApiReference provider = default_host_api_reference;
  std::once_flag once;
  std::unique_ptr<SkillRegistry> registry;
};

GlobalCell& cell() {
  static GlobalCell c;
  return c;
}

}  // namespace

SplitMarkdown split_front_matter(std::string_view text) {
  SplitMarkdown out;
  if (text.size() <= 3) return out;
  const auto lines = split_lines(text);
  if (lines.empty() || util::trim_end(lines[0]) != "---") {
    out.body = join_body(lines, 0);
    return out;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (util::trim_end(lines[i]) == "---") {
      std::string fm;
      for (std::size_t k = 1; k < i; ++k) {
        if (k > 1) fm.push_back('\n');
        fm.append(lines[k]);
      }
      out.front_matter = std::move(fm);
      out.body = join_body(lines, i + 1);
      return out;
    }
  }
  out.body = join_body(lines, 1);
  return out;
}

std::string expand_includes(std::string_view text, const embedded::EmbeddedTree& tree,
                            std::string_view folder, int depth) {
  if (depth >= kMaxIncludeDepth) {
    logger()->warn("skills @include depth limit reached; remaining placeholders left as-is dir={}",
                   folder);
    return std::string(text);
  }
  const RE2& re = include_re();
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    const std::string rel(groups[1].data(), groups[1].size());
    const auto data = tree.file(std::string(folder) + "/" + rel);
    if (!data) {
      logger()->warn("skill @include target not found rel={} in_folder={}", rel, folder);
      out += fmt::format("<!-- include not found: {} -->", rel);
    } else if (!util::is_valid_utf8(*data)) {
      logger()->warn("skill @include target is not utf-8 rel={}", rel);
      out += fmt::format("<!-- include failed: {} -->", rel);
    } else {
      const SplitMarkdown split = split_front_matter(*data);
      const bool strip = !split.front_matter || frontmatter_reads(*split.front_matter);
      const std::string content = strip ? split.body : std::string(*data);
      out += util::trim(expand_includes(content, tree, folder, depth + 1));
    }
    // An empty match cannot happen: the expression needs "@include".
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void walk_subdoc_stems(const embedded::EmbeddedTree& tree, std::string_view folder,
                       std::vector<std::string>& out) {
  const auto entries = tree.children(folder);
  for (const auto& e : entries) {
    if (e.is_dir || !e.name.ends_with(".md")) continue;
    std::string lower = e.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "skill.md") continue;
    out.push_back(e.name.substr(0, e.name.size() - 3));
  }
  for (const auto& e : entries) {
    if (e.is_dir) walk_subdoc_stems(tree, std::string(folder) + "/" + e.name, out);
  }
}

SkillRegistry SkillRegistry::from_tree(const embedded::EmbeddedTree& tree,
                                       const HostApiReference& host_api) {
  SkillRegistry r;
  load_core(tree, r.core_);
  load_business_skills(tree, host_api, r.skills_);
  logger()->info("SkillRegistry loaded from embedded resources skill_count={} core_count={}",
                 r.skills_.size(), r.core_.size());
  return r;
}

SkillRegistry SkillRegistry::from_embedded() {
  HostApiReference provider;
  {
    std::lock_guard lock(cell().provider_mutex);
    provider = cell().provider;
  }
  return from_tree(embedded::EmbeddedTree::skills(), provider);
}

bool SkillRegistry::is_visible_to(std::string_view id,
                                  const std::vector<std::string>& whitelist) const {
  return skills_.contains(std::string(id)) && admits(whitelist, id);
}

std::vector<const Skill*> SkillRegistry::visible_skills(
    const std::vector<std::string>& whitelist) const {
  std::vector<const Skill*> out;
  for (const auto& [id, s] : skills_) {
    if (admits(whitelist, id)) out.push_back(&s);
  }
  std::sort(out.begin(), out.end(), [](const Skill* a, const Skill* b) { return a->id < b->id; });
  return out;
}

std::string SkillRegistry::build_index_for(const std::vector<std::string>& whitelist) const {
  const auto visible = visible_skills(whitelist);
  if (visible.empty()) return {};
  std::string out =
      "## 可用技能（按需通过 `skill_ops.read({skill_id})` 加载完整指引）\n\n"
      "| skill_id | 用途 | 触发场景 |\n|---|---|---|\n";
  for (const Skill* s : visible) {
    const std::string purpose = s->description.empty() ? s->name : one_line(s->description);
    const std::string trigger = s->when_to_use.empty() ? "—" : one_line(s->when_to_use);
    out += fmt::format("| `{}` | {} | {} |\n", s->id, purpose, trigger);
  }
  out +=
      "\n**强制规则**：调任何 biz 工具前，先 `skill_ops.read({skill_id})` 拿到完整指引；同 turn "
      "内已 read 过的 skill 不要再 read 第二次，跨 turn 必须重读。\n";
  return out;
}

std::optional<std::string> SkillRegistry::render_for_read(std::string_view id) const {
  const auto it = skills_.find(std::string(id));
  if (it == skills_.end()) return std::nullopt;
  const Skill& s = it->second;
  const std::string tools = s.tools.empty() ? "(无)" : fmt::format("{}", fmt::join(s.tools, ", "));
  const std::string trigger =
      s.when_to_use.empty() ? std::string() : fmt::format("\n**触发场景**：{}", s.when_to_use);
  return fmt::format("# {} (skill_id=`{}`, v{})\n\n**关联工具**：{}{}\n\n---\n\n{}", s.name, s.id,
                     s.version, tools, trigger, util::trim(s.body));
}

std::vector<const Skill*> SkillRegistry::find_parent_skills_of_subdoc(std::string_view stem) const {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string want = lower(stem);
  std::vector<const Skill*> out;
  for (const auto& [id, s] : skills_) {
    if (std::any_of(s.subdocs.begin(), s.subdocs.end(),
                    [&](const std::string& d) { return lower(d) == want; })) {
      out.push_back(&s);
    }
  }
  std::sort(out.begin(), out.end(), [](const Skill* a, const Skill* b) { return a->id < b->id; });
  return out;
}

std::expected<std::vector<GrepHit>, std::string> SkillRegistry::grep(
    std::string_view pattern, const GrepOptions& options) const {
  if (pattern.empty()) return std::unexpected("empty pattern");
  if (util::char_count(pattern) > 200) return std::unexpected("pattern too long (max 200 chars)");
  const std::size_t limit = std::min<std::size_t>(options.limit.value_or(20), 100);
  const std::size_t context = std::min<std::size_t>(options.context_lines.value_or(0), 5);

  // Both modes go through RE2: a literal pattern with case folding gives the
  // Unicode-aware case-insensitive substring test.
  RE2::Options re_options;
  re_options.set_log_errors(false);
  re_options.set_case_sensitive(options.case_sensitive);
  re_options.set_literal(!options.is_regex);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), re_options);
  if (!re.ok()) return std::unexpected("invalid regex: " + re.error());

  std::vector<const Skill*> targets;
  if (options.scope) {
    if (is_visible_to(*options.scope, options.whitelist)) {
      targets.push_back(&skills_.at(*options.scope));
    }
  } else {
    targets = visible_skills(options.whitelist);
  }
  std::vector<GrepHit> hits;
  for (const Skill* s : targets) {
    const auto lines = split_lines(s->body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), re)) continue;
      const std::size_t from = i >= context ? i - context : 0;
      const std::size_t to = std::min(lines.size() - 1, i + context);
      std::string snippet;
      for (std::size_t k = from; k <= to; ++k) {
        if (k > from) snippet.push_back('\n');
        snippet.append(lines[k]);
      }
      hits.push_back(GrepHit{s->id, i + 1, std::string(lines[i]), std::move(snippet)});
      if (hits.size() >= limit) return hits;
    }
  }
  return hits;
}

void set_host_api_reference(HostApiReference provider) {
  std::lock_guard lock(cell().provider_mutex);
  cell().provider = std::move(provider);
}

const SkillRegistry& global() {
  auto& c = cell();
  std::call_once(c.once, [&] {
    c.registry = std::make_unique<SkillRegistry>(SkillRegistry::from_embedded());
  });
  return *c.registry;
}

}  // namespace nolva::agent::skills
