#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nolva::db {

// The first `max_chars` Unicode scalar values of UTF-8 `text`, with nothing
// appended; never splits a sequence.
inline std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace nolva::db
