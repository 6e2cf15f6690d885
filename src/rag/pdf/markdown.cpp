#include "rag/pdf/markdown.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

std::uint32_t bucket(float size) {
  const double v = std::round(static_cast<double>(size) * 2.0);
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

bool is_numbered_item(const std::u32string& t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] >= U'0' && t[i] <= U'9') ++i;
  if (i == 0 || i + 1 >= t.size()) return false;
  const char32_t p = t[i];
  if (p != U')' && p != U'.' && p != U'、' && p != U'．') return false;
  return util::is_unicode_white_space(t[i + 1]);
}

}  // namespace

std::optional<std::string> synthesize_markdown_from_lines(const std::vector<PageLine>& lines,
                                                          const ConsumedSet& skip) {
  if (lines.empty()) return std::nullopt;
  std::unordered_map<std::uint32_t, std::uint64_t> hist;
  std::size_t reserve = 64;
  for (const auto& l : lines) {
    hist[bucket(l.font_size)] += l.char_count;
    reserve += l.text.size();
  }
  std::uint32_t body_key = 0;
  std::uint64_t best = 0;
  bool first = true;
  for (const auto& [k, n] : hist) {
    if (first || n > best || (n == best && k < body_key)) {
      body_key = k;
      best = n;
      first = false;
    }
  }
  const float body = static_cast<float>(body_key) * 0.5f;
  float body_height = 0;
  for (const auto& l : lines) {
    if (bucket(l.font_size) == body_key) body_height = std::max(body_height, l.height);
  }
  const float h1 = 1.55f * body, h2 = 1.25f * body, h3 = 1.1f * body;
  const float para_gap = 1.6f * std::max(1.1f * body, body_height);

  std::string out;
  out.reserve(reserve);
  std::optional<float> prev_y;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (skip.contains(i)) continue;
    const auto& l = lines[i];
    const std::string t(trim_ws(l.text));
    const auto u = to_u32(t);
    const bool bold = l.char_count > 0 && 2 * l.bold_chars >= l.char_count;
    const bool bullet =
        !u.empty() && std::u32string_view(U"\u00B7\u2022\u22C5\u25AA\u25CF\u25E6").find(u[0]) !=
                          std::u32string_view::npos;
    std::string rendered;
    if (l.font_size >= h1) {
      rendered = "# " + t;
    } else if (l.font_size >= h2) {
      rendered = "## " + t;
    } else if (l.font_size >= h3) {
      rendered = "### " + t;
    } else if (bold && u.size() < 80 && !is_numbered_item(u)) {
      rendered = "### " + t;
    } else if (bullet) {
      std::string rest;
      for (std::size_t k = 1; k < u.size(); ++k) append_utf8(rest, u[k]);
      rendered = "- " + std::string(util::trim_start(rest, util::Space::Unicode));
    } else {
      rendered = t;
    }
    if (prev_y) out += (*prev_y - l.y > para_gap) ? "\n\n" : "\n";
    out += rendered;
    prev_y = l.y;
  }
  const auto trimmed = trim_ws(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nolva::rag::pdf
