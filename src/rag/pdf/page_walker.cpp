#include "rag/pdf/page_walker.hpp"

#include <algorithm>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "rag/pdf/markdown.hpp"
#include "rag/pdf/table_finder.hpp"

namespace nolva::rag::pdf {

PageWalk walk_page(std::vector<PageChar> chars, const PageVectorGrid* grid, const ColumnTemplate*) {
  PageWalk walk;
  if (chars.empty()) return walk;
  const std::vector<PageChar> copy = chars;
  const std::vector<VRule>* verticals = (grid != nullptr && !grid->verticals.empty()) ? &grid->verticals : nullptr;
  const auto lines = group_chars_into_page_lines(std::move(chars), verticals);
  if (lines.empty()) return walk;

  std::vector<TableTriple> tables;
  if (grid != nullptr) {
    tables = extract_ruled_tables(lines, copy, *grid);
    if (tables.empty()) tables = extract_line_first_tables(lines, *grid);
  }
  ConsumedSet consumed;
  // A ruled table of contents disappears with its lines: they are neither table nor prose.
  for (const auto& t : tables) {
    for (auto i = t.range.start; i < t.range.end; ++i) consumed.insert(i);
  }
  std::erase_if(tables, [](const TableTriple& t) { return table_looks_like_toc(t.table); });
  std::stable_sort(tables.begin(), tables.end(),
                   [](const TableTriple& a, const TableTriple& b) { return a.range.start < b.range.start; });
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

PageWalk extract_page_blocks(const engine::Api& api, engine::TextPage text, const PageVectorGrid* grid,
                             const ColumnTemplate* previous) {
  return walk_page(collect_page_chars(api, text), grid, previous);
}

}  // namespace nolva::rag::pdf
