#include "rag/vault/unicode_space.hpp"

#include <glib.h>

namespace nolva::rag::vault {
namespace {

// The white-space code point that starts at `i`, its length, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_unicode_white_space(b) ? 1 : 0;
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  gunichar c = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(len));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  return is_unicode_white_space(c) ? len : 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end_ws(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    // Step back to the start of the last code point.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    if (space_at(s, i) != s.size() - i) return s;
    s = s.substr(0, i);
  }
}

}  // namespace nolva::rag::vault
