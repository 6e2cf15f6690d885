#pragma once

// Small repairs of table rows placed by geometry alone: a value and its unit or a label
// and its parenthetical split over two cells, a unit pushed to the row below, a merged
// label cell split over several rows; and the tests that tell where a table stops and
// prose begins. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace nolva::rag::pdf {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

void repair_fragmented_row(Row& row);
void repair_vertical_fragments(Rows& rows);
void consolidate_vmerge_labels(Rows& rows);
Rows trim_trailing_prose_rows(Rows rows);
bool row_is_split_bullet(const Row& row);
bool row_is_section_marker(const Row& row);
bool text_is_numbered_heading(std::string_view text);

}  // namespace nolva::rag::pdf
