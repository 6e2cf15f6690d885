#pragma once

// Joins a table that runs on over a page break to its first part, in both the table list
// and the segment list (table segments are labelled "table_pdf_p{page}_n{number}").

#include <cstdint>
#include <string>
#include <vector>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::pdf {

std::string table_segment_header(std::uint32_t page, std::uint32_t number);
std::string table_segment_label(std::uint32_t page, std::uint32_t number);

void merge_cross_page_table_fragments(std::vector<ingest::TextSegment>& segments,
                                      std::vector<ingest::TableData>& tables);

}  // namespace nolva::rag::pdf
