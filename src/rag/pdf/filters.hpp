#pragma once

// Tests that tell a real table from a table of contents, a numbered heading or prose laid
// out in columns. Pure functions of cell texts.

#include <string>
#include <string_view>
#include <vector>

#include "rag/pdf/page_model.hpp"

namespace nolva::rag::pdf {

std::u32string to_u32(std::string_view utf8);

bool table_looks_like_toc(const TableData& table);
bool cell_text_is_enum_prefix(std::string_view text);
bool paren_content_is_numeral(std::string_view text);
bool header_ends_with_prose_punct(std::string_view text);
bool header_cells_look_like_table_header(const std::vector<std::string>& cells);
bool table_has_punctuation_only_cells(const std::vector<std::vector<std::string>>& rows);
bool fragment_is_likely_prose_block(const std::vector<std::string>& cells);
bool line_is_section_break(const PageLine& line);
bool line_is_caption_banner(const PageLine& line);
bool text_is_caption_banner(std::string_view text);
bool line_looks_like_table_header(const PageLine& line);
bool looks_like_pseudo_table(const TableData& table);
bool looks_like_strongly_non_table(const TableData& table);
bool walker_table_passes_strict_gate(const TableData& table);

}  // namespace nolva::rag::pdf
