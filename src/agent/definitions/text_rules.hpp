#pragma once

#include <string>
#include <string_view>

#include "agent/text.hpp"

// Text rules of the definition records, on UTF-8 text.
namespace nolva::agent::text {

// Unicode white space removed from both ends.
inline std::string_view trim(std::string_view s) { return trim_space(s); }
inline bool is_blank(std::string_view s) { return trim_space(s).empty(); }
// The first `n` Unicode scalar values of `s` (all of it when shorter).
std::string first_chars(std::string_view s, std::size_t n);
// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace nolva::agent::text
