#pragma once

// Markdown prose from a run of page lines: headings by size relative to the body size
// (or short bold lines), bullet items, and blank lines at paragraph gaps.

#include <optional>
#include <string>
#include <vector>

#include "rag/pdf/page_model.hpp"

namespace nolva::rag::pdf {

// None when nothing is left after trimming. `skip` holds indices into `lines`.
std::optional<std::string> synthesize_markdown_from_lines(const std::vector<PageLine>& lines,
                                                          const ConsumedSet& skip);

}  // namespace nolva::rag::pdf
