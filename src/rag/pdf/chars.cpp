#include "rag/pdf/chars.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

constexpr float kSameLine = 1.0f;

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Many PDFs position words instead of drawing space glyphs, and the engine's own
// inserted spaces are left out; without this the words of a line run together.
void append_char(std::string& text, const PageChar* prev, const PageChar& c) {
  if (prev != nullptr && prev->ch != U' ' && c.ch != U' ' && !is_cjk(prev->ch) && !is_cjk(c.ch)) {
    const float size = std::max({prev->size, c.size, 1.0f});
    if (c.adv_x0 - prev->adv_x1 > 0.1f * size) text += ' ';
  }
  append_utf8(text, c.ch);
}

void push_cell(std::vector<LineCell>& cells, const std::string& text, float x0, float x1) {
  cells.push_back(LineCell{std::string(trim_ws(text)), x0, x1});
}

// Cells cut at the ruled columns xs (at least three positions).
std::vector<LineCell> ruled_cells(const std::vector<PageChar>& run, const std::vector<float>& xs) {
  const std::size_t n = xs.size();
  struct Col {
    std::string text;
    bool any = false;
    float x0 = 0, x1 = 0;
  };
  std::vector<Col> cols(n - 1);
  std::vector<const PageChar*> last(n - 1, nullptr);
  for (const auto& c : run) {
    const float centre = (c.x0 + c.x1) * 0.5f;
    std::size_t j = n;
    for (std::size_t k = 0; k + 1 < n; ++k) {
      if (xs[k] - 0.5f <= centre && centre < xs[k + 1] - 0.5f) {
        j = k;
        break;
      }
    }
    if (j == n && xs[n - 2] - 0.5f <= centre && centre <= xs[n - 1] + 1.0f) j = n - 2;
    if (j == n) continue;
    auto& col = cols[j];
    if (!col.any) col.x0 = c.x0;
    col.x1 = col.any ? std::max(col.x1, c.x1) : c.x1;
    col.any = true;
    append_char(col.text, last[j], c);
    last[j] = &c;
  }
  std::vector<LineCell> cells;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const auto& col = cols[j];
    cells.push_back(LineCell{std::string(trim_ws(col.text)), col.any ? col.x0 : xs[j],
                             std::max(xs[j], col.any ? col.x1 : 0.0f)});
  }
  return cells;
}

std::vector<LineCell> gap_cells(const std::vector<PageChar>& run, float font_size, bool cjk) {
  std::vector<float> gaps;
  for (std::size_t i = 1; i < run.size(); ++i) {
    const float g = run[i].x0 - run[i - 1].x1;
    if (g > 0) gaps.push_back(g);
  }
  std::vector<float> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const float median = sorted.empty() ? 0.0f : sorted[sorted.size() / 2];
  const float floor = std::max(font_size, 8.0f);
  float threshold =
      std::max({floor * (cjk ? 0.6f : 1.2f), median * (cjk ? 3.0f : 4.0f), cjk ? 4.0f : 8.0f});
  float smallest_mid = -1;
  for (float g : gaps) {
    if (g >= floor * 0.5f && g < threshold && (smallest_mid < 0 || g < smallest_mid))
      smallest_mid = g;
  }
  if (smallest_mid >= 0) {
    const float m = 0.8f * smallest_mid;
    const auto reach = std::count_if(gaps.begin(), gaps.end(), [&](float g) { return g >= m; });
    if (reach <= 15) threshold = m;
  }
  std::vector<LineCell> cells;
  std::string text;
  float open_x0 = run.front().x0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (i > 0) {
      const float g = run[i].x0 - run[i - 1].x1;
      if (g > threshold && !trim_ws(text).empty()) {
        push_cell(cells, text, open_x0, run[i - 1].x1);
        text.clear();
        open_x0 = run[i].x0;
      }
    }
    append_char(text, (i > 0 && !text.empty()) ? &run[i - 1] : nullptr, run[i]);
  }
  if (!trim_ws(text).empty()) push_cell(cells, text, open_x0, run.back().x1);
  return cells;
}

void emit_line(std::vector<PageChar>& run, float anchor, const std::vector<VRule>* verticals,
               std::vector<PageLine>& out) {
  std::stable_sort(run.begin(), run.end(),
                   [](const PageChar& a, const PageChar& b) { return a.x0 < b.x0; });
  PageLine line;
  line.char_count = run.size();
  std::size_t cjk = 0;
  float max_height = 0;
  for (const auto& c : run) {
    if (c.bold) ++line.bold_chars;
    if (is_cjk(c.ch)) ++cjk;
    line.font_size = std::max(line.font_size, c.size);
    max_height = std::max(max_height, c.height);
  }
  std::vector<float> xs;
  if (verticals != nullptr) xs = columns_spanning_baseline(*verticals, anchor);
  if (xs.size() >= 3) {
    line.cells = ruled_cells(run, xs);
  } else {
    line.cells = gap_cells(run, line.font_size,
                           static_cast<double>(cjk) > 0.3 * static_cast<double>(run.size()));
  }
  std::string joined;
  for (std::size_t i = 0; i < line.cells.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += line.cells[i].text;
  }
  line.text = std::string(trim_ws(joined));
  if (line.text.empty()) return;
  line.y = anchor;
  line.height = max_height > 0 ? max_height : line.font_size;
  out.push_back(std::move(line));
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16le_to_utf8(const unsigned short* units, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string_view trim_ws(std::string_view s) { return util::trim(s, util::Space::Unicode); }

std::vector<PageChar> collect_page_chars(const engine::Api& api, engine::TextPage text) {
  std::vector<PageChar> chars;
  const int count = api.Text_CountChars(text);
  if (count <= 0) return chars;
  chars.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const unsigned int u = api.Text_GetUnicode(text, i);
    if (u == 0 || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) continue;
    if (api.Text_IsGenerated(text, i) == 1) continue;
    PageChar c;
    c.ch = static_cast<char32_t>(u);
    engine::Matrix m{};
    const double font = api.Text_GetFontSize(text, i);
    c.size = api.Text_GetMatrix(text, i, &m) ? static_cast<float>(font) * m.d : 0.0f;
    const int weight = api.Text_GetFontWeight(text, i);
    c.bold = weight == 600 || weight == 700 || weight == 800 || weight == 900;
    double ox = 0, oy = 0, l = 0, r = 0, b = 0, t = 0;
    const bool has_origin = api.Text_GetCharOrigin(text, i, &ox, &oy) != 0;
    const bool has_box = api.Text_GetCharBox(text, i, &l, &r, &b, &t) != 0;
    if (!has_origin && !has_box) continue;
    c.baseline = static_cast<float>(has_origin ? oy : b);
    if (has_box) {
      c.x0 = static_cast<float>(l);
      c.x1 = static_cast<float>(r);
      c.top = static_cast<float>(t);
      c.height = static_cast<float>(t - b);
    } else {
      c.x0 = 0;
      c.x1 = c.size * 0.5f;
      c.height = c.size;
      c.top = c.baseline + c.size;
    }
    engine::RectF loose{};
    if (api.Text_GetLooseCharBox(text, i, &loose) && loose.right >= loose.left) {
      c.adv_x0 = loose.left;
      c.adv_x1 = loose.right;
    } else {
      c.adv_x0 = c.x0;
      c.adv_x1 = c.x1;
    }
    chars.push_back(c);
  }
  return chars;
}

std::vector<PageLine> group_chars_into_page_lines(std::vector<PageChar> chars,
                                                  const std::vector<VRule>* verticals) {
  std::vector<PageLine> lines;
  if (chars.empty()) return lines;
  std::stable_sort(chars.begin(), chars.end(),
                   [](const PageChar& a, const PageChar& b) { return a.baseline > b.baseline; });
  std::vector<PageChar> run;
  float anchor = chars.front().baseline;
  for (const auto& c : chars) {
    if (!run.empty() && std::abs(c.baseline - anchor) > kSameLine) {
      emit_line(run, anchor, verticals, lines);
      run.clear();
      anchor = c.baseline;
    }
    if (run.empty()) anchor = c.baseline;
    run.push_back(c);
  }
  if (!run.empty()) emit_line(run, anchor, verticals, lines);
  return lines;
}

std::vector<float> columns_spanning_baseline(const std::vector<VRule>& rules, float y) {
  std::vector<float> xs;
  for (const auto& r : rules) {
    if (r.bottom - 2.0f <= y && y <= r.top + 2.0f) xs.push_back(r.x);
  }
  std::stable_sort(xs.begin(), xs.end());
  return xs;
}

}  // namespace nolva::rag::pdf
