#pragma once

// A page's characters read from the engine's text layer, and their grouping into text
// lines and cells: cells are cut at the page's vertical rules when a line crosses at
// least three, else at gaps that are wide for the line.

#include <string>
#include <string_view>
#include <vector>

#include "rag/pdf/page_model.hpp"
#include "rag/pdf/pdfium_api.hpp"

namespace nolva::rag::pdf {

// Engine character order; skips NUL, non-scalar values and characters the engine
// generated itself. Never fails.
std::vector<PageChar> collect_page_chars(const engine::Api& api, engine::TextPage text);

// Top to bottom. Never fails.
std::vector<PageLine> group_chars_into_page_lines(std::vector<PageChar> chars,
                                                  const std::vector<VRule>* verticals);

// The x of every rule spanning y (2.0 slack at both ends), ascending, duplicates kept.
std::vector<float> columns_spanning_baseline(const std::vector<VRule>& rules, float y);

// UTF-8 helpers shared by the page analyses.
void append_utf8(std::string& out, char32_t c);
std::string utf16le_to_utf8(const unsigned short* units, std::size_t n);
std::string_view trim_ws(std::string_view s);  // Unicode white space at both ends

}  // namespace nolva::rag::pdf
