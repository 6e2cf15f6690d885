#pragma once

// The one place that ties file extensions to parsers.

#include <memory>
#include <string_view>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::ingest {

// The parser of a lower-case extension (exact, case-sensitive match); none for a kind
// refused before parsing (classify_unsupported). Unlisted extensions read as plain text.
std::unique_ptr<FileParser> route_parser(std::string_view ext);

}  // namespace nolva::rag::ingest
