#pragma once

// Cuts one page into prose blocks and tables in reading order, and hands the column
// template of a table that may continue on the next page.

#include <optional>

#include "rag/pdf/page_model.hpp"
#include "rag/pdf/pdfium_api.hpp"

namespace nolva::rag::pdf {

// The analysis part, on characters already read; never fails.
PageWalk walk_page(std::vector<PageChar> chars, const PageVectorGrid* grid,
                   const ColumnTemplate* previous);

PageWalk extract_page_blocks(const engine::Api& api, engine::TextPage text,
                             const PageVectorGrid* grid, const ColumnTemplate* previous);

}  // namespace nolva::rag::pdf
