#pragma once

// Pictures embedded in a workbook, each with the row reference of the cells it is
// anchored to (Sales!B3:D10) when a sheet's drawing places it. Never fails: a problem
// only leaves pictures out or without context.

#include <string>
#include <vector>

#include "rag/ingest/parse_model.hpp"
#include "rag/ingest/parsers/package.hpp"

namespace nolva::rag::ingest::parsers {

struct SheetPart {
  std::string name;  // as shown in row references
  std::string part;  // its worksheet part, as the workbook's relationships name it
};

std::vector<ExtractedImage> extract_images(Package& package, const std::vector<SheetPart>& sheets);

}  // namespace nolva::rag::ingest::parsers
