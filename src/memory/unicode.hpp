#pragma once

// The two Unicode text steps the memory code needs: trimming White_Space and lower-casing.

#include <string>
#include <string_view>

namespace nolva::memory::unicode {

// `s` without Unicode white space at either end (a slice of `s`).
std::string_view trim(std::string_view s);
// The Unicode simple lower-case mapping of every character; bytes that are not UTF-8 stay.
std::string to_lower(std::string_view s);
// The first `n` characters (Unicode scalar values) of `s`, nothing appended.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace nolva::memory::unicode
