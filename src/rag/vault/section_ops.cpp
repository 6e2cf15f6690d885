#include "rag/vault/section_ops.hpp"

#include <fmt/format.h>

#include <array>

#include "rag/vault/unicode_space.hpp"
#include "util/json_record.hpp"

namespace nolva::rag::vault::section_ops {
namespace bj = boost::json;
namespace {

using Fail = std::unexpected<std::string>;

// ---------------------------------------------------------------- reading ops

constexpr std::array<std::string_view, 6> kKinds{
    "replace_text", "replace_section", "insert_section", "delete_section", "append", "set_title"};

class OpReader {
 public:
  OpReader(const bj::object& obj, const util::json::DuplicateKeys& dups) : obj_(obj), dups_(dups) {}

  std::expected<std::optional<std::string>, std::string> optional(std::string_view key) const {
    if (dups_.repeated(obj_, key)) return Fail(fmt::format("duplicate field `{}`", key));
    const bj::value* v = obj_.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return Fail(util::json::invalid_type(*v, "a string"));
    return std::string(v->as_string());
  }
  std::expected<std::string, std::string> required(std::string_view key) const {
    auto v = optional(key);
    if (!v) return Fail(v.error());
    if (!*v) return Fail(fmt::format("missing field `{}`", key));
    return std::move(**v);
  }

 private:
  const bj::object& obj_;
  const util::json::DuplicateKeys& dups_;
};

std::expected<SectionOp, std::string> read_op(const bj::value& v,
                                              const util::json::DuplicateKeys& dups) {
  if (!v.is_object()) return Fail(util::json::invalid_type(v, "internally tagged enum SectionOp"));
  OpReader r(v.as_object(), dups);
  auto kind = r.required("op");
  if (!kind) return Fail(kind.error());
  // Fields are read in order (braced initialisers run left to right); the
  // first failure is the answer.
  std::optional<std::string> error;
  auto req = [&](std::string_view key) {
    std::string out;
    if (error) return out;
    if (auto v = r.required(key)) {
      out = std::move(*v);
    } else {
      error = v.error();
    }
    return out;
  };
  auto opt = [&](std::string_view key) {
    std::optional<std::string> out;
    if (error) return out;
    if (auto v = r.optional(key)) {
      out = std::move(*v);
    } else {
      error = v.error();
    }
    return out;
  };
  auto done = [&](SectionOp op) -> std::expected<SectionOp, std::string> {
    if (error) return Fail(*error);
    return op;
  };
  if (*kind == "replace_text") return done(ReplaceText{req("find"), req("replace")});
  if (*kind == "replace_section") return done(ReplaceSection{req("section"), req("content")});
  if (*kind == "insert_section")
    return done(InsertSection{opt("after"), opt("before"), req("content")});
  if (*kind == "delete_section") return done(DeleteSection{req("section")});
  if (*kind == "append") return done(Append{req("content")});
  if (*kind == "set_title") return done(SetTitle{req("title")});
  return Fail(fmt::format("unknown variant `{}`, {}", *kind,
                          util::json::one_of(kKinds, "there are no variants")));
}

// ---------------------------------------------------------------- text

// Occurrences of `needle` from the left, without overlaps.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from = 0,
                 std::size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, parts.size());
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// One past the last line of the section of heading `index`.
std::size_t section_end(const std::vector<Heading>& hs, std::size_t index, std::size_t line_count) {
  for (std::size_t j = index + 1; j < hs.size(); ++j) {
    if (hs[j].level <= hs[index].level) return hs[j].line;
  }
  return line_count;
}

std::vector<std::string> content_lines(std::string_view content) {
  return split_lines(trim_end_ws(content));
}

std::string normalise(const std::vector<std::string>& lines) {
  std::string text = join(lines, "\n");
  // Repeat until no run of two empty lines is left anywhere, fenced code included.
  for (;;) {
    std::string next;
    std::size_t from = 0;
    bool replaced = false;
    for (auto at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n", from)) {
      next.append(text, from, at - from);
      next += "\n\n";
      from = at + 3;
      replaced = true;
    }
    if (!replaced) break;
    next.append(text, from);
    text = std::move(next);
  }
  std::string out(trim_end_ws(text));
  out += '\n';
  return out;
}

struct Structure {
  std::vector<std::string> lines;
  std::vector<Heading> headings;
};

std::expected<std::string, std::string> apply_one(std::string_view text, const SectionOp& op) {
  if (const auto* rt = std::get_if<ReplaceText>(&op)) {
    if (rt->find.empty()) return Fail("find 不能为空");
    std::size_t n = count_occurrences(text, rt->find);
    if (n != 1) {
      return Fail(fmt::format(
          "replace_text 要求全文唯一命中,实际 {} 处;请带更长上下文或改用 replace_section", n));
    }
    std::string out(text);
    out.replace(out.find(rt->find), rt->find.size(), rt->replace);
    return out;
  }
  if (const auto* ap = std::get_if<Append>(&op)) {
    return fmt::format("{}\n\n{}\n", trim_end_ws(text), trim_end_ws(ap->content));
  }

  Structure s{split_lines(text), {}};
  s.headings = scan_headings(s.lines);
  auto& lines = s.lines;
  auto section = [&](const std::string& selector)
      -> std::expected<std::pair<std::size_t, std::size_t>, std::string> {
    auto idx = resolve(s.headings, selector);
    if (!idx) return Fail(idx.error());
    return std::pair{s.headings[*idx].line, section_end(s.headings, *idx, lines.size())};
  };
  auto splice = [&](std::size_t from, std::size_t to, std::vector<std::string> with) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from),
                lines.begin() + static_cast<std::ptrdiff_t>(to));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(from), with.begin(), with.end());
  };

  if (const auto* rs = std::get_if<ReplaceSection>(&op)) {
    auto range = section(rs->section);
    if (!range) return Fail(range.error());
    splice(range->first, range->second, content_lines(rs->content));
  } else if (const auto* is = std::get_if<InsertSection>(&op)) {
    std::size_t at = lines.size();
    if (is->after) {
      auto range = section(*is->after);
      if (!range) return Fail(range.error());
      at = range->second;
    } else if (is->before) {
      auto range = section(*is->before);
      if (!range) return Fail(range.error());
      at = range->first;
    }
    std::vector<std::string> block{""};
    for (auto& l : content_lines(is->content)) block.push_back(std::move(l));
    block.emplace_back();
    splice(at, at, std::move(block));
  } else if (const auto* ds = std::get_if<DeleteSection>(&op)) {
    auto range = section(ds->section);
    if (!range) return Fail(range.error());
    splice(range->first, range->second, {});
  } else if (const auto* st = std::get_if<SetTitle>(&op)) {
    auto h1 = std::ranges::find_if(s.headings, [](const Heading& h) { return h.level == 1; });
    if (h1 != s.headings.end()) {
      lines[h1->line] = fmt::format("# {}", st->title);
    } else {
      lines.insert(lines.begin(), fmt::format("# {}\n", st->title));
    }
  }
  return normalise(lines);
}

}  // namespace

std::expected<std::vector<SectionOp>, std::string> parse_ops(const util::json::Document& doc) {
  if (!doc.value.is_array()) return Fail(util::json::invalid_type(doc.value, "a sequence"));
  std::vector<SectionOp> out;
  for (const auto& v : doc.value.as_array()) {
    auto op = read_op(v, *doc.duplicates);
    if (!op) return Fail(op.error());
    out.push_back(std::move(*op));
  }
  return out;
}

std::expected<std::vector<SectionOp>, std::string> parse_ops(std::string_view json_text) {
  auto doc = util::json::parse(json_text);
  if (!doc) return Fail(doc.error().text());
  return parse_ops(*doc);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<Heading> scan_headings(const std::vector<std::string>& lines) {
  std::vector<Heading> out;
  std::optional<std::string_view> fence;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim_start_ws(lines[i]);
    if (fence) {
      if (t.size() >= 3 && t.starts_with(*fence)) fence.reset();
      continue;
    }
    if (t.size() >= 3 && t.starts_with("```")) {
      fence = "```";
      continue;
    }
    if (t.size() >= 3 && t.starts_with("~~~")) {
      fence = "~~~";
      continue;
    }
    std::size_t run = t.find_first_not_of('#');
    if (run == 0 || run == std::string_view::npos || run > 6 || t[run] != ' ') continue;
    std::string_view body = trim_ws(t.substr(run + 1));
    while (body.ends_with('#')) body.remove_suffix(1);
    out.push_back({std::string(trim_ws(body)), static_cast<int>(run), i});
  }
  return out;
}

std::vector<std::string> heading_path(const std::vector<Heading>& hs, std::size_t index) {
  std::vector<std::string> path{hs[index].text};
  int bar = hs[index].level;
  for (std::size_t j = index; j-- > 0;) {
    if (hs[j].level < bar) {
      path.insert(path.begin(), hs[j].text);
      bar = hs[j].level;
    }
  }
  return path;
}

std::expected<std::size_t, std::string> resolve(const std::vector<Heading>& hs,
                                                std::string_view selector) {
  std::vector<std::string> parts;
  for (std::string_view rest = selector;;) {
    auto gt = rest.find('>');
    std::string_view part = trim_ws(rest.substr(0, gt));
    if (!part.empty()) parts.emplace_back(part);
    if (gt == std::string_view::npos) break;
    rest.remove_prefix(gt + 1);
  }
  if (parts.empty()) return Fail("节选择器不能为空");
  const std::string& last = parts.back();

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < hs.size(); ++i) {
    if (hs[i].text == last) candidates.push_back(i);
  }
  if (candidates.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < hs.size() && i < 30; ++i) names.push_back(hs[i].text);
    return Fail(fmt::format("找不到标题「{}」;现有标题: {}", last, join(names, " | ")));
  }
  std::vector<std::size_t> kept;
  for (auto c : candidates) {
    auto path = heading_path(hs, c);
    std::size_t at = 0;
    bool all = true;
    for (const auto& part : parts) {
      while (at < path.size() && path[at] != part) ++at;
      if (at == path.size()) {
        all = false;
        break;
      }
      ++at;
    }
    if (all) kept.push_back(c);
  }
  if (kept.empty()) return Fail(fmt::format("路径「{}」不匹配任何标题的层级链", selector));
  if (kept.size() == 1) return kept.front();
  std::vector<std::string> paths;
  for (auto k : kept) paths.push_back(join(heading_path(hs, k), " > "));
  return Fail(
      fmt::format("标题「{}」有 {} 处,请用路径形消歧: {}", last, kept.size(), join(paths, " ; ")));
}

std::vector<std::pair<int, std::string>> outline(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  for (auto& h : scan_headings(split_lines(text))) out.emplace_back(h.level, std::move(h.text));
  return out;
}

std::expected<std::string, std::string> extract_section(std::string_view text,
                                                        std::string_view selector) {
  auto lines = split_lines(text);
  auto hs = scan_headings(lines);
  auto idx = resolve(hs, selector);
  if (!idx) return Fail(idx.error());
  return join(lines, "\n", hs[*idx].line, section_end(hs, *idx, lines.size()));
}

std::expected<std::string, std::string> apply_ops(std::string_view text,
                                                  const std::vector<SectionOp>& ops) {
  std::string working(text);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto next = apply_one(working, ops[i]);
    if (!next) return Fail(fmt::format("ops[{}] 失败:{}", i, next.error()));
    working = std::move(*next);
  }
  return working;
}

}  // namespace nolva::rag::vault::section_ops
