#pragma once

#include <string_view>

namespace nolva::rag::vault {

// Characters with the Unicode White_Space property (ASCII tab to carriage
// return and space included).
bool is_unicode_white_space(char32_t c);
// `s` without white space at its start, its end or both. Bytes that are not
// UTF-8 are never trimmed.
std::string_view trim_start_ws(std::string_view s);
std::string_view trim_end_ws(std::string_view s);
inline std::string_view trim_ws(std::string_view s) { return trim_end_ws(trim_start_ws(s)); }

}  // namespace nolva::rag::vault
