#pragma once

// Kinds of files refused before any parser is tried, each with the message the user
// sees.

#include <optional>
#include <string>
#include <string_view>

namespace nolva::rag::ingest {

enum class UnsupportedKind {
  kImage,
  kAudio,
  kVideo,
  kArchive,
  kExecutable,
  kDatabase,
  kDesignFile,
  kLegacyOffice,
  kMacroOffice,
  kOpenDocument,
  kIWork,
  kEbook,
  kOther,
};

// The kind of a lower-case extension (exact match), nothing for extensions a parser
// takes.
std::optional<UnsupportedKind> classify_unsupported(std::string_view ext);

// The kind's message with `ext` filled in.
std::string user_message(UnsupportedKind kind, std::string_view ext);

}  // namespace nolva::rag::ingest
