#pragma once

// What a parser makes of one document: its text in reading order, as segments that
// carry their section label and page number.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolva::rag::ingest {

struct TextSegment {
  std::string text;
  std::optional<std::uint32_t> page_number;
  std::optional<std::string> section;  // "paragraph_3", "table_1", …
};

struct ParseOutput {
  std::vector<TextSegment> segments;
};

}  // namespace nolva::rag::ingest
