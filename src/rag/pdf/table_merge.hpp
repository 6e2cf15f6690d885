#pragma once

// Joins a table that runs on over a page break to its first part, in both the table list
// and the segment list (table segments are labelled "table_pdf_p{page}_n{number}").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rag/ingest/parse_model.hpp"
#include "rag/pdf/page_model.hpp"

namespace nolva::rag::pdf {

std::string table_segment_header(std::uint32_t page, std::uint32_t number);
std::string table_segment_label(std::uint32_t page, std::uint32_t number);

// Joins neighbouring fragments of one page's text tables.
std::vector<TableTriple> merge_fragment_tables(std::vector<TableTriple> tables);

// The first lines of a page that continue the previous page's table, laid out in its
// columns; their indices go into `consumed`.
std::vector<std::vector<std::string>> cross_page_leading_salvage(const std::vector<PageLine>& lines,
                                                                 const ColumnTemplate& columns,
                                                                 ConsumedSet& consumed);

// Extends confident tables with the lines right below them; the number of rows added.
std::size_t salvage_same_page_trailing_prose(const std::vector<PageLine>& lines,
                                             std::vector<TableTriple>& tables,
                                             ConsumedSet& consumed);

// Cuts a caption paragraph off the end of a prose text and returns it.
std::optional<std::string> promote_trailing_banner_in_prose(std::string& text);

void merge_cross_page_table_fragments(std::vector<ingest::TextSegment>& segments,
                                      std::vector<ingest::TableData>& tables);

}  // namespace nolva::rag::pdf
