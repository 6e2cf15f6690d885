#pragma once

#include <string>
#include <string_view>

// Text rules shared by the records of this area: Unicode white space (the
// White_Space property) trimmed from both ends of UTF-8 text.
namespace nolva::agent::text {

std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }
// The first `n` Unicode scalar values of `s` (all of it when shorter).
std::string first_chars(std::string_view s, std::size_t n);
// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace nolva::agent::text
