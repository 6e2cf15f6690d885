#pragma once

// Canonical display paths of vault files. Pure functions, callable from any
// thread.
//
// A canonical path is non-empty, relative, "/"-separated with no empty, "." or
// ".." segment, in Unicode NFC, free of C0/C1 control characters, and no
// segment ends in a dot or a space. Two spellings of one path (backslashes,
// doubled slashes, decomposed accents) map to the same canonical text, and no
// canonical path can climb out of its namespace.

#include <expected>
#include <string>
#include <string_view>

namespace nolva::rag::vault::path {

struct PathError {
  enum class Kind { Empty, ParentSegment, ControlChar, Absolute, InvalidComponent };
  Kind kind;
  std::string component;  // InvalidComponent only

  // "empty path", "path contains '..' segment", …
  std::string text() const;
  bool operator==(const PathError&) const = default;
};

std::expected<std::string, PathError> normalize_display_path(std::string_view text);
// For a bare file name: a name holding "/" or "\" is refused, not split.
std::expected<std::string, PathError> sanitize_filename(std::string_view text);
// Operating-system clutter a folder walk leaves out (the final name only,
// compared byte for byte).
bool is_hidden_or_junk(std::string_view file_name);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (for paths in
// messages).
std::string lossy_text(std::string_view bytes);

}  // namespace nolva::rag::vault::path
