#include "rag/pdf/page_walker.hpp"

#include <algorithm>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "rag/pdf/markdown.hpp"
#include "rag/pdf/repair.hpp"
#include "rag/pdf/table_finder.hpp"
#include "rag/pdf/table_merge.hpp"
#include "rag/pdf/text_tables.hpp"

namespace nolva::rag::pdf {

namespace {

bool boxed(const TableTriple& t, const std::vector<PageLine>& lines, const PageVectorGrid* grid) {
  if (grid == nullptr || t.range.end - t.range.start < 3) return false;
  return std::any_of(grid->rects.begin(), grid->rects.end(), [&](const FrameRect& r) {
    for (auto i = t.range.start; i < t.range.end; ++i) {
      if (lines[i].y < r.y0 - 2.0f || lines[i].y > r.y1 + 2.0f) return false;
    }
    return true;
  });
}

bool multi_column(const TableTriple& t, const std::vector<PageLine>& lines,
                  const PageVectorGrid* grid) {
  if (grid == nullptr || grid->verticals.empty() || t.range.end <= t.range.start) return false;
  for (auto i = t.range.start; i < t.range.end; ++i) {
    if (columns_spanning_baseline(grid->verticals, lines[i].y).size() < 3) return false;
  }
  return true;
}

void release(ConsumedSet& consumed, const LineRange& r) {
  for (auto i = r.start; i < r.end; ++i) consumed.erase(i);
}

}  // namespace

PageWalk walk_page(std::vector<PageChar> chars, const PageVectorGrid* grid,
                   const ColumnTemplate* previous) {
  PageWalk walk;
  if (chars.empty()) return walk;
  const std::vector<PageChar> copy = chars;
  const std::vector<VRule>* verticals =
      (grid != nullptr && !grid->verticals.empty()) ? &grid->verticals : nullptr;
  const auto lines = group_chars_into_page_lines(std::move(chars), verticals);
  if (lines.empty()) return walk;

  std::vector<TableTriple> grid_tables;
  if (grid != nullptr) {
    grid_tables = extract_ruled_tables(lines, copy, *grid);
    if (grid_tables.empty()) grid_tables = extract_line_first_tables(lines, *grid);
  }
  ConsumedSet consumed;
  for (const auto& t : grid_tables) {
    for (auto i = t.range.start; i < t.range.end; ++i) consumed.insert(i);
  }
  if (grid_tables.empty() && previous != nullptr) {
    walk.leading_rows = cross_page_leading_salvage(lines, *previous, consumed);
  }
  auto text_tables = detect_tables_with_ranges_pre_consumed(lines, consumed);
  text_tables = merge_fragment_tables(std::move(text_tables));
  salvage_same_page_trailing_prose(lines, text_tables, consumed);

  std::vector<TableTriple> tables;
  for (auto& t : text_tables) {
    const bool is_boxed = boxed(t, lines, grid);
    const bool keep =
        !looks_like_strongly_non_table(t.table) &&
        (multi_column(t, lines, grid) || walker_table_passes_strict_gate(t.table) || is_boxed) &&
        (is_boxed || !looks_like_pseudo_table(t.table));
    if (!keep || table_looks_like_toc(t.table)) {
      release(consumed, t.range);
      continue;
    }
    if (!t.table.ruled) {
      const std::size_t n = t.table.rows.size();
      Rows all{t.table.headers};
      all.insert(all.end(), t.table.rows.begin(), t.table.rows.end());
      auto kept = trim_trailing_prose_rows(std::move(all));
      if (kept.size() <= n) {
        t.table.headers = kept.front();
        t.table.rows.assign(kept.begin() + 1, kept.end());
        const std::size_t r = n + 1 - kept.size();
        if (r <= t.range.end) {
          const std::size_t new_end = t.range.end - r;
          if (new_end > 0 && new_end > t.range.start) {
            release(consumed, LineRange{new_end, t.range.end});
            t.range.end = new_end;
          }
        }
      }
    }
    tables.push_back(std::move(t));
  }
  // A ruled table of contents disappears with its lines: they are neither table nor prose.
  for (auto& t : grid_tables) {
    if (table_looks_like_toc(t.table)) continue;
    for (auto i = t.range.start; i < t.range.end; ++i) consumed.insert(i);
    tables.push_back(std::move(t));
  }
  std::stable_sort(tables.begin(), tables.end(), [](const TableTriple& a, const TableTriple& b) {
    return a.range.start < b.range.start;
  });
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (it->columns.confident) {
      walk.trailing_template = it->columns;
      break;
    }
  }
  auto prose = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::vector<PageLine> run(lines.begin() + static_cast<std::ptrdiff_t>(from),
                              lines.begin() + static_cast<std::ptrdiff_t>(to));
    ConsumedSet skip;
    for (auto i = from; i < to; ++i)
      if (consumed.contains(i)) skip.insert(i - from);
    auto text = synthesize_markdown_from_lines(run, skip);
    if (text && !text->empty()) walk.blocks.push_back(PageBlock{std::move(*text)});
  };
  if (tables.empty()) {
    prose(0, lines.size());
    return walk;
  }
  std::size_t cursor = 0;
  for (auto& t : tables) {
    if (t.range.start > cursor) prose(cursor, t.range.start);
    walk.blocks.push_back(PageBlock{std::move(t.table)});
    cursor = t.range.end;
  }
  prose(cursor, lines.size());
  return walk;
}

PageWalk extract_page_blocks(const engine::Api& api, engine::TextPage text,
                             const PageVectorGrid* grid, const ColumnTemplate* previous) {
  return walk_page(collect_page_chars(api, text), grid, previous);
}

}  // namespace nolva::rag::pdf
