#pragma once

// Tables without drawn rules, found from the text alone: a header line whose cells stand
// apart, then lines whose cells line up under its columns; and the two ways of placing a
// line under a table's columns.

#include <optional>
#include <utility>
#include <vector>

#include "rag/pdf/page_model.hpp"

namespace nolva::rag::pdf {

using Snapped = std::pair<std::vector<std::string>, std::vector<std::size_t>>;  // row, placements

// Nothing when a cell is farther than the tolerance from every column or two cells meet.
std::optional<Snapped> snap_line_to_template_strict(const std::vector<LineCell>& cells,
                                                    const ColumnTemplate& t);
// Every non-empty cell to its nearest column; cells meeting are joined with a space.
Snapped snap_line_to_template_fuzzy(const std::vector<LineCell>& cells, const ColumnTemplate& t);
// The smallest of the left, right and centre distances to column j.
float column_distance(const LineCell& cell, const ColumnTemplate& t, std::size_t j);

// Tables in page order; never uses a line of `consumed`, and adds the ranges it takes.
std::vector<TableTriple> detect_tables_with_ranges_pre_consumed(const std::vector<PageLine>& lines,
                                                                ConsumedSet& consumed);

}  // namespace nolva::rag::pdf
