#include "rag/pdf/repair.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

constexpr std::u32string_view kUnits = U"万个份元克升周天年支日月次毫片瓶盒粒袋";
constexpr std::u32string_view kNumerals = U"一二三四五六七八九十";

bool is_unit(char32_t c) { return kUnits.find(c) != std::u32string_view::npos; }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_wide_digit(char32_t c) { return c >= 0xFF10 && c <= 0xFF19; }

std::string trimmed(std::string_view s) { return std::string(trim_ws(s)); }
std::string trimmed_end(std::string_view s) {
  return std::string(util::trim_end(s, util::Space::Unicode));
}

char32_t first_char(std::string_view s) {
  const auto u = to_u32(s.substr(0, std::min<std::size_t>(s.size(), 4)));
  return u.empty() ? 0 : u[0];
}

bool all_digits_dots(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Rule 2 of the row repair; false when it does not apply.
bool split_trailing_number(Row& row, std::size_t i, const std::string& L, const std::string& R) {
  const std::string T = trimmed_end(L);
  std::size_t run = T.size();
  while (run > 0 && ((T[run - 1] >= '0' && T[run - 1] <= '9') || T[run - 1] == '.')) --run;
  if (run == T.size() || run == 0) return false;
  std::size_t s = run;
  while (s > 0 && T[s - 1] == ' ') --s;
  row[i] = trimmed_end(std::string_view(L).substr(0, s));
  row[i + 1] = trimmed(std::string_view(L).substr(s)) + R;
  return true;
}

bool split_open_paren(Row& row, std::size_t i, const std::string& L, const std::string& R) {
  int depth = 0;
  bool open = false;
  std::size_t p = 0;
  for (std::size_t k = 0; k < L.size();) {
    const auto b = static_cast<unsigned char>(L[k]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    const auto ch = std::string_view(L).substr(k, len);
    if (ch == "(" || ch == "（") {
      ++depth;
      open = true;
      p = k;
    } else if (ch == ")" || ch == "）") {
      if (--depth <= 0) {
        depth = 0;
        open = false;
      }
    }
    k += len;
  }
  if (depth > 0 && open &&
      (R.find("）") != std::string::npos || R.find(')') != std::string::npos)) {
    row[i] = trimmed_end(std::string_view(L).substr(0, p));
    row[i + 1] = L.substr(p) + R;
    return true;
  }
  return false;
}

bool prose_end(std::string_view t) {
  const auto u = to_u32(t);
  if (u.empty()) return false;
  return std::u32string_view(U":。】！：；？").find(u.back()) != std::u32string_view::npos ||
         t.find("】") != std::string_view::npos;
}

}  // namespace

void repair_fragmented_row(Row& row) {
  if (row.size() < 2) return;
  std::size_t i = 0;
  while (i + 1 < row.size()) {
    const std::string L = trimmed(row[i]);
    const std::string R = trimmed(row[i + 1]);
    if (L.empty() || R.empty()) {
      ++i;
      continue;
    }
    const char32_t w = first_char(R);
    bool changed = false;
    if (all_digits_dots(L) && is_unit(w)) {
      row[i + 1] = L + R;
      row[i].clear();
      changed = true;
    } else if ((is_unit(w) || R.starts_with("小时")) && split_trailing_number(row, i, L, R)) {
      changed = true;
    } else if (split_open_paren(row, i, L, R)) {
      changed = true;
    }
    i += changed ? 2 : 1;
  }
}

void repair_vertical_fragments(Rows& rows) {
  if (rows.size() < 2) return;
  std::size_t W = 0;
  for (const auto& r : rows) W = std::max(W, r.size());
  for (std::size_t c = 0; c < W; ++c) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (c >= rows[j].size() || trim_ws(rows[j][c]).empty()) continue;
      for (std::size_t k = j + 1; k <= j + 3 && k < rows.size(); ++k) {
        if (c >= rows[k].size() || trim_ws(rows[k][c]).empty()) continue;
        const std::string F = trimmed(rows[k][c]);
        if (util::char_count(F) > 6) break;
        const std::string B = trimmed(rows[j][c]);
        if (c == 0 && F.starts_with("-")) {
          rows[j][c] = B + F;
          rows[k][c].clear();
          continue;
        }
        if (B.empty() || !(B.back() >= '0' && B.back() <= '9')) break;
        const char32_t f = first_char(F);
        if ((f >= U'a' && f <= U'z') || is_unit(f)) {
          rows[j][c] = B + F;
          rows[k][c].clear();
          continue;
        }
        break;
      }
    }
  }
}

void consolidate_vmerge_labels(Rows& rows) {
  if (rows.empty()) return;
  std::size_t W = 0;
  for (const auto& r : rows) W = std::max(W, r.size());
  if (W < 3) return;
  const std::size_t gap_limit = W >= 5 ? 5 : 3;
  auto is_label = [](const Row& r) {
    if (r.empty() || trim_ws(r[0]).empty()) return false;
    if (r.size() < 3) return true;
    for (std::size_t k = 1; k + 1 < r.size(); ++k)
      if (!trim_ws(r[k]).empty()) return false;
    return true;
  };
  struct LabelGroup {
    std::vector<std::size_t> members;
    std::string label;
    std::optional<std::string> tail;
  };
  std::vector<LabelGroup> groups;
  auto tail_of = [](const Row& r) -> std::optional<std::string> {
    auto t = trimmed(r.back());
    if (t.empty()) return std::nullopt;
    return t;
  };
  for (std::size_t o = 0; o < rows.size(); ++o) {
    if (!is_label(rows[o])) continue;
    const std::string t = trimmed(rows[o][0]);
    if (!groups.empty()) {
      auto& g = groups.back();
      const std::size_t gap = o - g.members.back() - 1;
      const bool joins = g.label.starts_with(t) ? (gap <= gap_limit && util::char_count(t) <= 2)
                                                : gap <= gap_limit;
      if (joins) {
        if (t.starts_with("-") || t.starts_with("(") || t.starts_with("（")) {
          g.label += t;
        } else {
          g.label += " " + t;
        }
        if (auto tl = tail_of(rows[o])) g.tail = tl;
        g.members.push_back(o);
        continue;
      }
    }
    groups.push_back(LabelGroup{{o}, t, tail_of(rows[o])});
  }
  if (groups.empty()) return;
  std::set<std::size_t> labels;
  for (const auto& g : groups) labels.insert(g.members.begin(), g.members.end());
  std::set<std::size_t> drop;
  for (const auto& g : groups) {
    const std::size_t f = g.members.front(), l = g.members.back();
    const std::size_t from = f == 0 ? 0 : f - 1;
    const std::size_t to = std::min(l + 3, rows.size());
    for (std::size_t t = from; t < to; ++t) {
      if (labels.contains(t) || rows[t].empty() || !trim_ws(rows[t][0]).empty()) continue;
      rows[t][0] = g.label;
      if (g.tail && trim_ws(rows[t].back()).empty()) rows[t].back() = *g.tail;
      drop.insert(g.members.begin(), g.members.end());
      break;
    }
  }
  for (auto it = drop.rbegin(); it != drop.rend(); ++it)
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*it));
}

bool row_is_split_bullet(const Row& row) {
  if (row.size() < 2) return false;
  std::vector<std::u32string> cells;
  for (const auto& c : row) {
    auto t = to_u32(trim_ws(c));
    if (!t.empty()) cells.push_back(std::move(t));
  }
  for (std::size_t k = 0; k + 1 < cells.size(); ++k) {
    const auto& a = cells[k];
    if (a.size() < 1 || a.size() > 3) continue;
    if (!std::all_of(a.begin(), a.end(),
                     [](char32_t c) { return is_ascii_digit(c) || is_wide_digit(c); }))
      continue;
    const auto& b = cells[k + 1];
    if (b == U")" || b == U"." || b == U"、" || b == U"．" || b == U"）" || b == U"。") return true;
  }
  return false;
}

bool text_is_numbered_heading(std::string_view text) {
  const auto u = to_u32(text);
  if (u.size() < 3) return false;
  std::size_t i = 0;
  while (i < u.size() && is_ascii_digit(u[i])) ++i;
  if (i == 0 || i >= u.size() || (u[i] != U'.' && u[i] != U'．')) return false;
  ++i;
  if (i >= u.size() || !is_ascii_digit(u[i])) return false;
  ++i;
  if (i < u.size() && is_ascii_digit(u[i])) return false;
  while (i < u.size() && (u[i] == U'.' || u[i] == U'．')) {
    ++i;
    while (i < u.size() && is_ascii_digit(u[i])) ++i;
  }
  if (i >= u.size()) return false;
  std::string title;
  for (std::size_t k = i; k < u.size(); ++k) append_utf8(title, u[k]);
  return util::char_count(trim_ws(title)) >= 3;
}

bool row_is_section_marker(const Row& row) {
  std::string joined;
  std::size_t non_empty = 0;
  for (const auto& c : row) {
    const auto t = trim_ws(c);
    if (t.empty()) continue;
    ++non_empty;
    joined += t;
  }
  if (non_empty == 0) return false;
  const std::string t = trimmed(joined);
  if (t.starts_with("【") || t.find("】") != std::string::npos) return true;
  const auto u = to_u32(t);
  if (u.size() >= 2 && (u[0] == U'(' || u[0] == U'（') &&
      kNumerals.find(u[1]) != std::u32string_view::npos)
    return true;
  return non_empty == 1 && text_is_numbered_heading(t);
}

Rows trim_trailing_prose_rows(Rows rows) {
  if (rows.size() < 4) return rows;
  std::size_t k = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (row_is_split_bullet(rows[i]) || row_is_section_marker(rows[i])) {
      k = i;
      break;
    }
  }
  if (k <= 1) return rows;
  std::size_t prose = 0;
  for (std::size_t i = k; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (row_is_split_bullet(r) || row_is_section_marker(r)) {
      ++prose;
      continue;
    }
    std::vector<std::string_view> cells;
    for (const auto& c : r)
      if (!trim_ws(c).empty()) cells.push_back(trim_ws(c));
    if (cells.size() == 1 && prose_end(cells[0])) ++prose;
  }
  if (2 * prose >= rows.size() - k) rows.resize(k);
  return rows;
}

}  // namespace nolva::rag::pdf
