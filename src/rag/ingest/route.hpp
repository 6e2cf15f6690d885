#pragma once

// The one place that ties file extensions to parsers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::ingest {

// The parser of a lower-case extension (exact, case-sensitive match); none for a kind
// refused before parsing (classify_unsupported). Unlisted extensions read as plain text.
std::unique_ptr<FileParser> route_parser(std::string_view ext);

// A parser that lives above this library (an engine with its own dependencies) takes
// over one extension ahead of the built-in table. Thread-safe; a later call replaces an
// earlier one; an empty factory removes the entry.
using ParserFactory = std::function<std::unique_ptr<FileParser>()>;
void register_parser(std::string ext, ParserFactory factory);

}  // namespace nolva::rag::ingest
