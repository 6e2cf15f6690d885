#pragma once

// The two grid-based table finders of a page: the ruled-line finder fed with the page's
// raw rule segments, and the frame-first finder that derives rows and columns from the
// rules crossing a frame rectangle. Both return table triples; neither fails.

#include <vector>

#include "rag/pdf/page_model.hpp"

namespace nolva::rag::pdf {

std::vector<TableTriple> extract_ruled_tables(const std::vector<PageLine>& lines,
                                              const std::vector<PageChar>& chars,
                                              const PageVectorGrid& grid);

std::vector<TableTriple> extract_line_first_tables(const std::vector<PageLine>& lines,
                                                   const PageVectorGrid& grid);

// Sorted, with values within `tolerance` of the running merged value folded into it.
std::vector<float> collapse_axis_positions(std::vector<float> positions, float tolerance);

}  // namespace nolva::rag::pdf
