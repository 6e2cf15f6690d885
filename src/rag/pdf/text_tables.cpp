#include "rag/pdf/text_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "rag/pdf/repair.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

std::vector<std::string> texts_of(const PageLine& line) {
  std::vector<std::string> v;
  for (const auto& c : line.cells) v.push_back(c.text);
  return v;
}

bool H(const PageLine& line) { return header_cells_look_like_table_header(texts_of(line)); }

std::size_t non_empty(const PageLine& line) {
  return static_cast<std::size_t>(
      std::count_if(line.cells.begin(), line.cells.end(),
                    [](const LineCell& c) { return !trim_ws(c.text).empty(); }));
}

const LineCell* first_non_empty(const PageLine& line) {
  for (const auto& c : line.cells)
    if (!trim_ws(c.text).empty()) return &c;
  return nullptr;
}

std::optional<std::size_t> best_column(const LineCell& cell, const ColumnTemplate& t,
                                       std::optional<float> within) {
  std::optional<std::size_t> best;
  float best_d = 0;
  for (std::size_t j = 0; j < t.n_cols; ++j) {
    const float d = column_distance(cell, t, j);
    if (within && d > *within) continue;
    if (!best || d < best_d) {
      best = j;
      best_d = d;
    }
  }
  return best;
}

bool prose_filter_disabled() { return std::getenv("PDF_DISABLE_PROSE_FILTER") != nullptr; }

bool passes_prose_filter(const PageLine& header,
                         const std::vector<std::vector<std::string>>& rows) {
  if (H(header)) return true;
  std::vector<std::string_view> texts;
  for (const auto& c : header.cells)
    if (!trim_ws(c.text).empty()) texts.push_back(c.text);
  for (const auto& r : rows)
    for (const auto& c : r)
      if (!trim_ws(c).empty()) texts.push_back(c);
  if (texts.empty()) return true;
  std::size_t chars = 0, prose = 0;
  for (auto t : texts) {
    const auto u = to_u32(t);
    chars += u.size();
    const auto commas =
        std::count_if(u.begin(), u.end(), [](char32_t c) { return c == U'，' || c == U'；'; });
    if (t.find("。") != std::string_view::npos || t.find("！") != std::string_view::npos ||
        t.find("？") != std::string_view::npos || commas >= 2)
      ++prose;
  }
  const double mean = static_cast<double>(chars) / static_cast<double>(texts.size());
  const double share = static_cast<double>(prose) / static_cast<double>(texts.size());
  return mean < 20.0 && share < 0.35;
}

}  // namespace

float column_distance(const LineCell& cell, const ColumnTemplate& t, std::size_t j) {
  const float centre = (cell.x0 + cell.x1) * 0.5f;
  return std::min({std::abs(cell.x0 - t.lefts[j]), std::abs(cell.x1 - t.rights[j]),
                   std::abs(centre - t.centers[j])});
}

std::optional<Snapped> snap_line_to_template_strict(const std::vector<LineCell>& cells,
                                                    const ColumnTemplate& t) {
  Snapped out{std::vector<std::string>(t.n_cols), {}};
  for (const auto& c : cells) {
    if (c.text.empty()) continue;
    const auto j = best_column(c, t, t.tolerance);
    if (!j || !out.first[*j].empty()) return std::nullopt;
    out.first[*j] = c.text;
    out.second.push_back(*j);
  }
  return out;
}

Snapped snap_line_to_template_fuzzy(const std::vector<LineCell>& cells, const ColumnTemplate& t) {
  Snapped out{std::vector<std::string>(t.n_cols), {}};
  for (const auto& c : cells) {
    if (c.text.empty()) continue;
    const auto j = best_column(c, t, std::nullopt);
    if (!j) continue;
    auto& slot = out.first[*j];
    slot = slot.empty() ? c.text : slot + " " + c.text;
    out.second.push_back(*j);
  }
  return out;
}

std::vector<TableTriple> detect_tables_with_ranges_pre_consumed(const std::vector<PageLine>& lines,
                                                                ConsumedSet& consumed) {
  std::vector<TableTriple> out;
  std::size_t p = 0;
  while (p < lines.size()) {
    const auto& cand = lines[p];
    const auto* first = first_non_empty(cand);
    if (consumed.contains(p) || cand.cells.size() < 2 || non_empty(cand) < 2 ||
        line_is_section_break(cand) || first == nullptr || cell_text_is_enum_prefix(first->text) ||
        trim_ws(first->text).starts_with("、")) {
      ++p;
      continue;
    }
    const std::size_t i = p;
    std::size_t header = i;
    std::optional<std::size_t> caption;
    if (H(lines[i])) {
      for (std::size_t look = 1; look <= 2 && i >= look; ++look) {
        const std::size_t k = i - look;
        if (consumed.contains(k)) break;
        if (trim_ws(lines[k].text).empty()) {
          if (look == 1 && k != 0) continue;
          break;
        }
        if (line_is_caption_banner(lines[k])) caption = k;
        break;
      }
    } else if (i + 1 < lines.size() && !consumed.contains(i + 1) && H(lines[i + 1]) &&
               non_empty(lines[i + 1]) > non_empty(lines[i]) && line_is_caption_banner(lines[i])) {
      header = i + 1;
      caption = i;
    }
    const auto& head = lines[header];
    ColumnTemplate tpl;
    float min_step = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < head.cells.size(); ++k) {
      const auto& c = head.cells[k];
      tpl.lefts.push_back(c.x0);
      tpl.rights.push_back(c.x1);
      tpl.centers.push_back((c.x0 + c.x1) * 0.5f);
      if (k > 0) min_step = std::min(min_step, c.x0 - head.cells[k - 1].x0);
    }
    tpl.n_cols = head.cells.size();
    tpl.tolerance = min_step < 0 ? 8.0f : std::clamp(0.6f * min_step, 8.0f, 40.0f);
    tpl.confident = H(head);

    std::vector<std::vector<std::string>> rows;
    std::size_t skips = 0;
    std::size_t d = header + 1;
    for (; d < lines.size(); ++d) {
      const auto& line = lines[d];
      if (consumed.contains(d)) break;
      const std::string t(trim_ws(line.text));
      if (!t.empty()) {
        const auto u = to_u32(t);
        if ((t.starts_with("(") || t.starts_with("（")) &&
            (t.find(')') != std::string::npos || t.find("）") != std::string::npos) &&
            u.size() < 31)
          break;
        if (t.starts_with("【") || t.starts_with("# ") || t.starts_with("## ") ||
            t.starts_with("### "))
          break;
        if (non_empty(line) == 1 && text_is_numbered_heading(t)) break;
      }
      if (const auto* f = first_non_empty(line); f != nullptr && cell_text_is_enum_prefix(f->text))
        break;
      if (auto strict = snap_line_to_template_strict(line.cells, tpl)) {
        if (strict->second.empty()) break;
        const bool other_col = std::any_of(strict->second.begin(), strict->second.end(),
                                           [](auto j) { return j != 0; });
        if (tpl.confident || other_col || non_empty(line) >= 2) {
          rows.push_back(std::move(strict->first));
          continue;
        }
        break;
      }
      if (!tpl.confident) {
        if (H(line) || skips >= 2) break;
        ++skips;
        continue;
      }
      if (line.cells.size() == tpl.n_cols && H(line)) break;
      auto fuzzy = snap_line_to_template_fuzzy(line.cells, tpl);
      if (fuzzy.second.empty()) break;
      rows.push_back(std::move(fuzzy.first));
    }
    const std::size_t C = tpl.n_cols;
    bool keep = C >= 3 ? rows.size() >= 1 : rows.size() >= 2;
    if (keep && C >= 4 && !prose_filter_disabled()) keep = passes_prose_filter(head, rows);
    if (keep) {
      if (const auto* f = first_non_empty(head);
          f != nullptr && header_ends_with_prose_punct(trim_ws(f->text)))
        keep = false;
    }
    std::vector<std::string> header_row = texts_of(head);
    if (keep) {
      std::vector<std::vector<std::string>> all{header_row};
      all.insert(all.end(), rows.begin(), rows.end());
      if (table_has_punctuation_only_cells(all)) keep = false;
    }
    if (!keep) {
      p = header + 1;
      continue;
    }
    repair_fragmented_row(header_row);
    for (auto& r : rows) repair_fragmented_row(r);
    repair_vertical_fragments(rows);
    consolidate_vmerge_labels(rows);
    TableTriple triple;
    triple.table.headers = std::move(header_row);
    triple.table.rows = std::move(rows);
    if (caption) {
      const std::string c(trim_ws(lines[*caption].text));
      if (!c.empty()) triple.table.caption = c;
    }
    triple.range = LineRange{caption.value_or(header), d};
    for (auto k = triple.range.start; k < triple.range.end; ++k) consumed.insert(k);
    triple.columns = std::move(tpl);
    out.push_back(std::move(triple));
    p = d;
  }
  return out;
}

}  // namespace nolva::rag::pdf
