#include "rag/pdf/table_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "rag/pdf/repair.hpp"
#include "rag/pdf/text_tables.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

using Key = std::pair<std::uint32_t, std::uint32_t>;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_table_label(const std::optional<std::string>& section) {
  return section && section->size() > 10 && section->starts_with("table_pdf_p");
}

}  // namespace

std::vector<TableTriple> merge_fragment_tables(std::vector<TableTriple> tables) {
  std::vector<TableTriple> out;
  for (auto& cur : tables) {
    if (out.empty()) {
      out.push_back(std::move(cur));
      continue;
    }
    auto& prev = out.back();
    const bool prev_header = header_cells_look_like_table_header(prev.table.headers);
    const bool cur_header = header_cells_look_like_table_header(cur.table.headers);
    const auto& pt = prev.columns;
    const auto& ct = cur.columns;
    bool aligned = pt.n_cols > 0 && ct.n_cols > 0 && ct.n_cols <= pt.n_cols;
    if (aligned) {
      const float tol = std::max(8.0f, std::max(pt.tolerance, ct.tolerance));
      for (std::size_t i = 0; i < ct.n_cols && aligned; ++i) {
        bool any = false;
        for (std::size_t j = 0; j < pt.n_cols && !any; ++j) {
          any = std::abs(ct.lefts[i] - pt.lefts[j]) <= tol ||
                std::abs(ct.rights[i] - pt.rights[j]) <= tol ||
                std::abs(ct.centers[i] - pt.centers[j]) <= tol;
        }
        aligned = any;
      }
    }
    const auto ph = prev.table.headers.size(), ch = cur.table.headers.size();
    const bool narrower = ph >= 1 && ch < ph;
    const bool close =
        ph >= 1 && cur.range.start <= prev.range.end && (ph > ch ? ph - ch : ch - ph) < 3;
    const bool candidate =
        (!cur_header || aligned || narrower) ? prev_header : (prev_header && close);
    if (!candidate || fragment_is_likely_prose_block(cur.table.headers) ||
        cur.range.start > prev.range.end + 6) {
      out.push_back(std::move(cur));
      continue;
    }
    const bool remap = pt.n_cols > 0 && ch > 0 && ch != pt.n_cols;
    std::vector<std::size_t> mapping(ct.n_cols);
    for (std::size_t i = 0; i < ct.n_cols; ++i) {
      float best = 0;
      for (std::size_t j = 0; j < pt.n_cols; ++j) {
        auto at = [](const std::vector<float>& v, std::size_t k) {
          return k < v.size() ? v[k] : 0.0f;
        };
        const float d = std::min({std::abs(at(ct.lefts, i) - at(pt.lefts, j)),
                                  std::abs(at(ct.rights, i) - at(pt.rights, j)),
                                  std::abs(at(ct.centers, i) - at(pt.centers, j))});
        if (j == 0 || d < best) {
          best = d;
          mapping[i] = j;
        }
      }
    }
    auto remapped = [&](const std::vector<std::string>& row) {
      if (!remap) return row;
      std::vector<std::string> r(pt.n_cols);
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (k >= mapping.size()) continue;
        auto& slot = r[mapping[k]];
        if (!slot.empty() && !row[k].empty()) slot += ' ';
        slot += row[k];
      }
      return r;
    };
    if (std::any_of(cur.table.headers.begin(), cur.table.headers.end(),
                    [](auto& h) { return !trim_ws(h).empty(); })) {
      prev.table.rows.push_back(remapped(cur.table.headers));
    }
    for (const auto& r : cur.table.rows) prev.table.rows.push_back(remapped(r));
    prev.range.end = cur.range.end;
  }
  return out;
}

std::vector<std::vector<std::string>> cross_page_leading_salvage(const std::vector<PageLine>& lines,
                                                                 const ColumnTemplate& columns,
                                                                 ConsumedSet& consumed) {
  std::vector<std::vector<std::string>> rows;
  if (!columns.confident) return rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line_is_section_break(line)) break;
    if (line_looks_like_table_header(line) && line.cells.size() == columns.n_cols) break;
    if (!line.cells.empty()) {
      if (cell_text_is_enum_prefix(line.cells[0].text)) break;
      if (line.cells.size() >= 2 &&
          cell_text_is_enum_prefix(line.cells[0].text + line.cells[1].text))
        break;
    }
    auto strict = snap_line_to_template_strict(line.cells, columns);
    if (strict && strict->second.empty()) break;
    std::vector<std::string> row;
    if (strict) {
      row = std::move(strict->first);
    } else {
      auto fuzzy = snap_line_to_template_fuzzy(line.cells, columns);
      if (fuzzy.second.empty()) break;
      float worst = 0;
      for (const auto& c : line.cells) {
        if (c.text.empty()) continue;
        float best = std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < columns.n_cols; ++j)
          best = std::min(best, column_distance(c, columns, j));
        worst = std::max(worst, best);
      }
      if (worst > 1.5f * columns.tolerance) break;
      row = std::move(fuzzy.first);
    }
    rows.push_back(std::move(row));
    consumed.insert(i);
  }
  return rows;
}

std::size_t salvage_same_page_trailing_prose(const std::vector<PageLine>& lines,
                                             std::vector<TableTriple>& tables,
                                             ConsumedSet& consumed) {
  std::vector<std::size_t> starts;
  for (const auto& t : tables) starts.push_back(t.range.start);
  std::size_t added = 0;
  for (auto& t : tables) {
    if (!t.columns.confident) continue;
    std::size_t limit = lines.size();
    for (auto s : starts)
      if (s >= t.range.end) limit = std::min(limit, s);
    std::size_t blanks = 0;
    for (std::size_t i = t.range.end; i < limit; ++i) {
      const auto& line = lines[i];
      if (consumed.contains(i) || line_is_section_break(line) || line_looks_like_table_header(line))
        break;
      const LineCell* first = nullptr;
      for (const auto& c : line.cells)
        if (!trim_ws(c.text).empty()) {
          first = &c;
          break;
        }
      if (first == nullptr) {
        if (++blanks > 2) break;
        continue;
      }
      blanks = 0;
      if (cell_text_is_enum_prefix(first->text)) break;
      auto strict = snap_line_to_template_strict(line.cells, t.columns);
      Snapped placed =
          strict ? std::move(*strict) : snap_line_to_template_fuzzy(line.cells, t.columns);
      if (placed.second.empty()) break;
      t.table.rows.push_back(std::move(placed.first));
      consumed.insert(i);
      t.range.end = i + 1;
      ++added;
    }
  }
  return added;
}

std::optional<std::string> promote_trailing_banner_in_prose(std::string& text) {
  const std::size_t e = util::trim_end(text, util::Space::Unicode).size();
  const auto p = std::string_view(text).substr(0, e).rfind("\n\n");
  const std::size_t from = p == std::string_view::npos ? 0 : p + 2;
  const auto candidate = std::string_view(text).substr(from, e - from);
  if (!text_is_caption_banner(candidate)) return std::nullopt;
  std::string banner(trim_ws(candidate));
  text.resize(p == std::string_view::npos ? 0 : p);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return banner;
}

std::string table_segment_header(std::uint32_t page, std::uint32_t number) {
  return fmt::format("## 表格 · 第 {} 页 · {}", page, number);
}

std::string table_segment_label(std::uint32_t page, std::uint32_t number) {
  return fmt::format("table_pdf_p{}_n{}", page, number);
}

void merge_cross_page_table_fragments(std::vector<ingest::TextSegment>& segments,
                                      std::vector<ingest::TableData>& tables) {
  if (tables.size() < 2) return;
  std::map<Key, std::size_t> seg_of;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!is_table_label(segments[i].section)) continue;
    std::string_view rest = std::string_view(*segments[i].section).substr(11);
    const auto n = rest.find("_n");
    if (n == std::string_view::npos) continue;
    auto page = parse_u32(rest.substr(0, n));
    auto num = parse_u32(rest.substr(n + 2));
    if (page && num) seg_of[{*page, *num}] = i;
  }
  std::vector<Key> keys;
  std::map<std::uint32_t, std::uint32_t> per_page;
  for (const auto& t : tables) {
    const auto p = t.page_number.value_or(0);
    keys.push_back({p, ++per_page[p]});
  }
  auto header_count = [](const ingest::TableData& t) { return t.headers.size(); };
  std::optional<std::size_t> target;
  std::vector<std::pair<std::size_t, std::size_t>> joins;  // (target, part)
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& T = tables[i];
    const auto tp = T.page_number.value_or(0);
    bool candidate = false;
    if (header_cells_look_like_table_header(T.headers)) {
      if (!target) {
        target = i;
        continue;
      }
      const auto& A = tables[*target];
      const auto ap = A.page_number.value_or(0);
      const bool next_page = tp == ap + 1;
      auto ruled_mismatch = [&] {
        const auto a = header_count(A), t = header_count(T);
        return T.ruled && (a > t ? a - t : t - a) > 1;
      };
      if (header_count(T) < header_count(A) && next_page) {
        candidate = !ruled_mismatch();
      } else if (header_count(T) == header_count(A) && header_count(T) > 0) {
        bool differs = false;
        for (std::size_t k = 0; k < T.headers.size(); ++k) {
          const auto a = trim_ws(A.headers[k]);
          if (a.empty() || a != trim_ws(T.headers[k])) differs = true;
        }
        candidate = differs && next_page && !ruled_mismatch();
      }
      if (!candidate) {
        target = i;
        continue;
      }
    } else {
      if (!target) continue;
      const auto& A = tables[*target];
      const auto a = header_count(A), t = header_count(T);
      if (T.ruled && (a > t ? a - t : t - a) > 1) {
        target = i;
        continue;
      }
      candidate = true;
    }
    if (!candidate) continue;
    const auto& A = tables[*target];
    const auto ap = A.page_number.value_or(0);
    if (fragment_is_likely_prose_block(T.headers)) continue;
    if (tp != ap && tp != ap + 1) {
      target.reset();
      continue;
    }
    auto sa = seg_of.find(keys[*target]);
    auto st = seg_of.find(keys[i]);
    if (sa == seg_of.end() || st == seg_of.end()) continue;
    bool join = st->second <= sa->second + 1;
    if (!join) {
      std::size_t chars = 0;
      for (std::size_t k = sa->second + 1; k < st->second; ++k) {
        if (!is_table_label(segments[k].section)) chars += util::char_count(segments[k].text);
      }
      join = tp == ap ? chars < 81 : chars < 201;
    }
    if (join) {
      joins.emplace_back(*target, i);
    } else {
      target.reset();
    }
  }
  if (joins.empty()) return;
  std::set<std::size_t> drop_tables, drop_segments, grown;
  for (auto [a, t] : joins) {
    auto& A = tables[a];
    const auto& T = tables[t];
    if (std::any_of(T.headers.begin(), T.headers.end(),
                    [](auto& h) { return !trim_ws(h).empty(); })) {
      A.rows.push_back(T.headers);
    }
    A.rows.insert(A.rows.end(), T.rows.begin(), T.rows.end());
    drop_tables.insert(t);
    if (auto s = seg_of.find(keys[t]); s != seg_of.end()) drop_segments.insert(s->second);
    grown.insert(a);
  }
  for (auto a : grown) {
    repair_vertical_fragments(tables[a].rows);
    consolidate_vmerge_labels(tables[a].rows);
    auto s = seg_of.find(keys[a]);
    if (s == seg_of.end()) continue;
    if (auto md = ingest::render_table_as_markdown(tables[a])) {
      segments[s->second].text = table_segment_header(keys[a].first, keys[a].second) + "\n\n" +
                                 std::string(util::trim_end(*md, util::Space::Unicode));
    }
  }
  for (auto it = drop_tables.rbegin(); it != drop_tables.rend(); ++it) {
    tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  for (auto it = drop_segments.rbegin(); it != drop_segments.rend(); ++it) {
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

}  // namespace nolva::rag::pdf
