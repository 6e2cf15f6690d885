#include "rag/pdf/filters.hpp"

#include <algorithm>

#include "rag/pdf/chars.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

bool is_cn_numeral(char32_t c) { return std::u32string_view(U"一二三四五六七八九十").find(c) != std::u32string_view::npos; }
bool is_enclosed_number(char32_t c) {
  return (c >= 0x2460 && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793) || (c >= 0x3251 && c <= 0x325F) ||
         (c >= 0x32B1 && c <= 0x32BF);
}
bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

bool is_punct_char(char32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F && !std::isalnum(static_cast<int>(c));
  return c == 0xB7 || c == 0x2013 || c == 0x2014 || (c >= 0x2018 && c <= 0x201F) || c == 0x2026 ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF64);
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
    const auto dots = std::count_if(t.begin(), t.end(), [](char32_t c) { return c == U'.' || c == 0xB7 || c == 0x2026; });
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
      if (std::all_of(t.begin(), t.end(), [](char32_t ch) { return is_punct_char(ch) || util::is_unicode_white_space(ch); }))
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
  const auto marks = std::count_if(t.begin(), t.end(), [](char32_t c) { return in(c, U"！，；？、。"); });
  return t.size() >= 20 && marks >= 3;
}

}  // namespace nolva::rag::pdf
