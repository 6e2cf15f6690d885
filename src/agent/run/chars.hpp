#pragma once

#include <string_view>

namespace nolva::agent::runner {

// The first `n` UTF-8 characters of `text` (all of it when shorter), with no marker.
inline std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace nolva::agent::runner
