#include "agent/definitions/text_rules.hpp"

namespace nolva::agent::text {

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < s.size() && count < n; ++count) {
    // Step over one scalar: its lead byte and any continuation bytes.
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(s.substr(0, end));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace nolva::agent::text
