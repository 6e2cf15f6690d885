#include "rag/pdf/filters.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/repair.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

bool is_cn_numeral(char32_t c) {
  return std::u32string_view(U"一二三四五六七八九十").find(c) != std::u32string_view::npos;
}
bool is_enclosed_number(char32_t c) {
  return (c >= 0x2460 && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793) ||
         (c >= 0x3251 && c <= 0x325F) || (c >= 0x32B1 && c <= 0x32BF);
}
bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

bool is_punct_char(char32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F && !std::isalnum(static_cast<int>(c));
  return c == 0xB7 || c == 0x2013 || c == 0x2014 || (c >= 0x2018 && c <= 0x201F) || c == 0x2026 ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF64);
}

}  // namespace

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}

bool table_looks_like_toc(const TableData& table) {
  std::size_t collected = 0, leaders = 0;
  auto look = [&](const std::string& cell) {
    const auto t = to_u32(trim_ws(cell));
    if (t.empty()) return;
    ++collected;
    const auto dots = std::count_if(
        t.begin(), t.end(), [](char32_t c) { return c == U'.' || c == 0xB7 || c == 0x2026; });
    if (t.size() >= 3 && 2 * static_cast<std::size_t>(dots) >= t.size()) ++leaders;
  };
  for (const auto& h : table.headers) look(h);
  for (const auto& r : table.rows)
    for (const auto& c : r) look(c);
  return collected > 0 && 3 * leaders >= collected;
}

bool cell_text_is_enum_prefix(std::string_view text) {
  const auto t = to_u32(trim_ws(text));
  if (t.empty()) return false;
  if (is_enclosed_number(t[0])) return true;
  std::size_t i = 0;
  if (t[i] == U'(' || t[i] == U'（') ++i;
  const std::size_t d0 = i;
  while (i < t.size() && i - d0 < 3 && t[i] >= U'0' && t[i] <= U'9') ++i;
  if (i == d0 || i >= t.size()) return false;
  while (i < t.size() && t[i] == U' ') ++i;
  if (i >= t.size()) return false;
  const char32_t c = t[i];
  if (c == U')' || c == U'、' || c == U'）') return true;
  if (c == U'.' || c == U'．') {
    if (i + 1 < t.size()) {
      const char32_t n = t[i + 1];
      if ((n >= U'0' && n <= U'9') || (n >= U'０' && n <= U'９')) return false;
    }
    return true;
  }
  return false;
}

bool paren_content_is_numeral(std::string_view text) {
  const auto t = to_u32(text);
  if (t.empty() || (t[0] != U'（' && t[0] != U'(') || t.size() > 30) return false;
  auto close = t.find(U'）');
  if (close == std::u32string::npos) close = t.find(U')');
  if (close == std::u32string::npos || close < 1) return false;
  std::string inside_utf8;
  for (std::size_t i = 1; i < close; ++i) append_utf8(inside_utf8, t[i]);
  const auto inside = to_u32(trim_ws(inside_utf8));
  if (inside.empty()) return false;
  return std::all_of(inside.begin(), inside.end(), [](char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'〇' || is_cn_numeral(c);
  });
}

bool header_ends_with_prose_punct(std::string_view text) {
  const auto t = to_u32(text);
  return !t.empty() && in(t.back(), U"。；、：，！？");
}

bool header_cells_look_like_table_header(const std::vector<std::string>& cells) {
  std::vector<std::u32string> texts;
  for (const auto& c : cells) {
    auto t = to_u32(trim_ws(c));
    if (!t.empty()) texts.push_back(std::move(t));
  }
  if (texts.size() < 3) return false;
  return std::all_of(texts.begin(), texts.end(), [](const std::u32string& t) {
    if (t.size() > 12) return false;
    if (in(t.back(), U"!,;?！，；？、。")) return false;
    return std::none_of(t.begin(), t.end(), [](char32_t c) { return in(c, U"！；？。"); });
  });
}

bool table_has_punctuation_only_cells(const std::vector<std::vector<std::string>>& rows) {
  for (const auto& r : rows) {
    for (const auto& c : r) {
      const auto t = to_u32(trim_ws(c));
      if (t.empty()) continue;
      if (std::all_of(t.begin(), t.end(), [](char32_t ch) {
            return is_punct_char(ch) || util::is_unicode_white_space(ch);
          }))
        return true;
    }
  }
  return false;
}

bool fragment_is_likely_prose_block(const std::vector<std::string>& cells) {
  std::string joined;
  for (const auto& c : cells) joined += c;
  const auto t = to_u32(trim_ws(joined));
  if (t.empty()) return false;
  if ((t[0] == U'（' || t[0] == U'(') && t.size() > 1 && is_cn_numeral(t[1])) return true;
  if (t[0] == U'【' || is_enclosed_number(t[0])) return true;
  const std::string_view tv = trim_ws(joined);
  if (tv.starts_with("# ") || tv.starts_with("## ") || tv.starts_with("### ")) return true;
  for (const auto& c : cells) {
    if (!trim_ws(c).empty()) {
      if (cell_text_is_enum_prefix(c)) return true;
      break;
    }
  }
  const auto marks =
      std::count_if(t.begin(), t.end(), [](char32_t c) { return in(c, U"！，；？、。"); });
  return t.size() >= 20 && marks >= 3;
}

namespace {

std::size_t non_blank_cells(const PageLine& line) {
  return static_cast<std::size_t>(
      std::count_if(line.cells.begin(), line.cells.end(),
                    [](const LineCell& c) { return !trim_ws(c.text).empty(); }));
}

// A short all-digit last word is a page number, not a caption.
bool last_word_decides(std::string_view t) {
  const auto space = t.find_last_of(" \t");
  const auto word = space == std::string_view::npos ? t : t.substr(space + 1);
  return word.size() >= 5 ||
         std::any_of(word.begin(), word.end(), [](char c) { return c < '0' || c > '9'; });
}

std::size_t width_of(const TableData& t) {
  std::size_t w = t.headers.size();
  for (const auto& r : t.rows) w = std::max(w, r.size());
  return w;
}

bool reads_as_number(std::string_view text) {
  std::string s;
  for (char32_t c : to_u32(trim_ws(text))) {
    if (std::u32string_view(U" $%+,-\u00A3\u00A5\u20AC\u2212").find(c) != std::u32string_view::npos)
      continue;
    if (c == 0xFF0E) c = U'.';
    if (c >= 0xFF10 && c <= 0xFF19) c = U'0' + (c - 0xFF10);
    append_utf8(s, c);
  }
  if (s.size() >= 4 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::isupper(static_cast<unsigned char>(s[1])) &&
      std::isupper(static_cast<unsigned char>(s[2])) &&
      std::isdigit(static_cast<unsigned char>(s[3])))
    s.erase(0, 3);
  if (s.empty()) return false;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t i = 0, digits = 0, dots = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
    if (s[i] == '.')
      ++dots;
    else
      ++digits;
    ++i;
  }
  if (digits == 0 || dots > 1) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t exp_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i > exp_start && i == s.size();
}

bool short_number(std::string_view t) {
  const auto u = to_u32(trim_ws(t));
  return !u.empty() && u.size() <= 3 && std::all_of(u.begin(), u.end(), [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19);
  });
}

bool list_mark(std::string_view t) {
  const auto s = trim_ws(t);
  return s == ")" || s == "." || s == "、" || s == "．" || s == "）" || s == "。";
}

bool starts_like_heading_marker(const std::u32string& h) {
  if (h.empty()) return false;
  if ((h[0] == U'（' || h[0] == U'(') && h.size() > 1 && is_cn_numeral(h[1])) return true;
  return h[0] == U'【' || is_enclosed_number(h[0]);
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

bool line_is_section_break(const PageLine& line) {
  const auto t = trim_ws(line.text);
  if (t.empty()) return false;
  if (paren_content_is_numeral(t)) return true;
  if (t.starts_with("【") || t.starts_with("# ") || t.starts_with("## ") || t.starts_with("### "))
    return true;
  return non_blank_cells(line) == 1 && text_is_numbered_heading(t);
}

bool line_is_caption_banner(const PageLine& line) {
  const auto t = trim_ws(line.text);
  const auto u = to_u32(t);
  if (u.empty() || u.size() > 80) return false;
  const auto filled = std::count_if(line.cells.begin(), line.cells.end(),
                                    [](const LineCell& c) { return !c.text.empty(); });
  if (line.cells.empty() || filled < 1 || filled > 3) return false;
  if (line_is_section_break(line)) return false;
  for (const auto& c : line.cells) {
    if (c.text.empty()) continue;
    if (cell_text_is_enum_prefix(c.text)) return false;
    break;
  }
  if (in(u.back(), U"！，；？+.=。")) return false;
  return last_word_decides(t);
}

bool text_is_caption_banner(std::string_view text) {
  const auto t = trim_ws(text);
  const auto u = to_u32(t);
  if (u.empty() || u.size() > 80 || t.find('\n') != std::string_view::npos) return false;
  if (in(u[0], U"#(*-|《【（")) return false;
  if (cell_text_is_enum_prefix(t)) return false;
  if (in(u.back(), U"！，：；？+.:=。")) return false;
  return last_word_decides(t);
}

bool line_looks_like_table_header(const PageLine& line) {
  std::vector<std::string> cells;
  for (const auto& c : line.cells) cells.push_back(c.text);
  return header_cells_look_like_table_header(cells);
}

bool looks_like_pseudo_table(const TableData& t) {
  auto blank = [](const std::string& s) { return trim_ws(s).empty(); };
  if (t.rows.empty()) return true;
  if (t.rows.size() == 1 && std::all_of(t.headers.begin(), t.headers.end(), blank)) return true;
  std::string joined;
  for (const auto& h : t.headers) joined += h;
  const std::string h(trim_ws(joined));
  const auto hu = to_u32(h);
  if (starts_like_heading_marker(hu)) return true;
  if (t.rows.size() <= 2 &&
      (cell_text_is_enum_prefix(h) || (!hu.empty() && in(hu.back(), U"!;?！；？。"))))
    return true;
  if (row_is_split_bullet(t.headers)) {
    std::size_t s = 0, b = 0;
    for (const auto& r : t.rows) {
      if (row_is_split_bullet(r)) ++s;
      if (!std::all_of(r.begin(), r.end(), blank)) ++b;
    }
    if (2 * s >= b) return true;
  }
  const std::size_t W = width_of(t);
  if (W == 0) return true;
  std::vector<const std::vector<std::string>*> all{&t.headers};
  for (const auto& r : t.rows) all.push_back(&r);
  for (std::size_t c = 0; c < W; ++c) {
    bool any = false, every = true;
    for (const auto* r : all) {
      if (c >= r->size() || blank((*r)[c])) continue;
      any = true;
      if (!cell_text_is_enum_prefix((*r)[c])) every = false;
    }
    if (any && every) return true;
  }
  const auto ju = to_u32(joined);
  const auto marks =
      std::count_if(ju.begin(), ju.end(), [](char32_t c) { return in(c, U"！，；？、。"); });
  if (ju.size() >= 20 && marks >= 2) return true;
  if (!(t.headers.size() <= 1 && W == 1)) {
    auto cell = [](const std::vector<std::string>& r, std::size_t k) {
      return k < r.size() ? std::string_view(r[k]) : std::string_view();
    };
    for (std::size_t a = 0; a + 1 < W; ++a) {
      std::size_t looked = 0;
      bool ok = true;
      for (const auto* r : all) {
        if (trim_ws(cell(*r, a)).empty() && trim_ws(cell(*r, a + 1)).empty()) continue;
        ++looked;
        if (!short_number(cell(*r, a)) || !list_mark(cell(*r, a + 1))) ok = false;
      }
      if (looked > 0 && ok) return true;
    }
    if (t.rows.size() < 3) {
      for (std::size_t a = 0; a + 1 < t.headers.size(); ++a)
        if (short_number(t.headers[a]) && list_mark(t.headers[a + 1])) return true;
    }
  }
  if (W >= 4) {
    std::size_t k = 0;
    for (const auto& r : t.rows) {
      std::string j;
      for (const auto& c : r) j += c;
      const auto u = to_u32(j);
      const auto n =
          std::count_if(u.begin(), u.end(), [](char32_t c) { return c == U'、' || c == U'，'; });
      if (u.size() >= 30 && n > 3) ++k;
    }
    if (2 * k >= t.rows.size()) return true;
  }
  return false;
}

bool looks_like_strongly_non_table(const TableData& t) {
  if (!t.headers.empty()) {
    const auto f = to_u32(trim_ws(t.headers[0]));
    if (!f.empty() && f.size() <= 2 && std::none_of(f.begin(), f.end(), [](char32_t c) {
          return std::iswalnum(static_cast<wint_t>(c)) != 0;
        }))
      return true;
  }
  std::vector<const std::vector<std::string>*> all{&t.headers};
  for (const auto& r : t.rows) all.push_back(&r);
  std::vector<std::string> shorts;
  for (const auto* r : all) {
    for (const auto& c : *r) {
      const auto tt = trim_ws(c);
      if (tt.empty()) continue;
      if (util::char_count(tt) <= 2) shorts.emplace_back(tt);
      break;
    }
  }
  if (shorts.size() >= 2 &&
      std::all_of(shorts.begin(), shorts.end(), [&](auto& s) { return s == shorts[0]; }))
    return true;
  if (table_looks_like_toc(t)) return true;
  if (t.rows.size() < 2 || width_of(t) != 2) return false;
  std::size_t F = 0, C = 0, S = 0, L = 0;
  bool P = false;
  for (const auto* r : all) {
    if (!r->empty() && !trim_ws((*r)[0]).empty()) {
      ++F;
      const auto u = to_u32(trim_ws((*r)[0]));
      if (u.size() == 1 && is_cjk_ideograph(u[0])) ++C;
    }
    if (r->size() > 1 && !trim_ws((*r)[1]).empty()) {
      ++S;
      const auto u = to_u32(trim_ws((*r)[1]));
      if (u.size() >= 8) {
        ++L;
        if (in(u[0], U"，：；！？…）》」』”,:;!)?、。")) P = true;
      }
    }
  }
  if (F >= 2 && 10 * C >= 6 * F && S >= 1 && S <= 2 * L) {
    std::string joined;
    for (const auto& h : t.headers) joined += h;
    const auto hu = to_u32(trim_ws(joined));
    const auto first = t.headers.empty() ? std::u32string() : to_u32(trim_ws(t.headers[0]));
    return P || (!hu.empty() && in(hu.back(), U"!;?！；？。")) || t.headers.empty() ||
           first.empty() || (first.size() == 1 && is_cjk_ideograph(first[0]));
  }
  return false;
}

bool walker_table_passes_strict_gate(const TableData& t) {
  const std::size_t W = width_of(t);
  if (t.rows.size() <= 1) return false;
  if (t.rows.size() >= 3 && W >= 3) return true;
  if (t.rows.size() < 5 || W < 2) return false;
  std::size_t N = 0, M = 0;
  auto look = [&](const std::string& c) {
    if (trim_ws(c).empty()) return;
    ++N;
    if (reads_as_number(c)) ++M;
  };
  for (const auto& h : t.headers) look(h);
  for (const auto& r : t.rows)
    for (const auto& c : r) look(c);
  return N > 0 && 3 * N <= 10 * M;
}

}  // namespace nolva::rag::pdf
