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

// ---------------------------------------------------------------- trimming
// The one family of trims of the tree. They return views into their argument.

// Which white space a trim removes: the ASCII set " \t\n\v\f\r" (what isspace
// takes in the C locale), or every character with the Unicode White_Space property
// (that set plus U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not UTF-8 are never trimmed.
enum class Space : unsigned char { Ascii, Unicode };

std::string_view trim(std::string_view s, Space space = Space::Ascii);
std::string_view trim_start(std::string_view s, Space space = Space::Ascii);
std::string_view trim_end(std::string_view s, Space space = Space::Ascii);

// `s` without any of the bytes in `chars` at its start, its end or both
// (`chars` names single-byte characters: " \t", "/").
std::string_view trim_chars(std::string_view s, std::string_view chars);
std::string_view trim_start_chars(std::string_view s, std::string_view chars);
std::string_view trim_end_chars(std::string_view s, std::string_view chars);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace nolva::util
