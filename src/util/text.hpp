#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::util {

// Number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text`, followed by "…" when anything was
// cut. Never splits a UTF-8 sequence.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The non-empty pieces of `text` between `sep`s, in order ("/a//b/" gives "a", "b").
// The pieces view `text`.
std::vector<std::string_view> split_nonempty(std::string_view text, char sep);

}  // namespace nolva::util
