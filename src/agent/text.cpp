#include "agent/text.hpp"

namespace nolva::agent {

std::string fill_placeholders(std::string_view text,
                              std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(text.size() + 32);
  auto next = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (next != values.end() && text.compare(i, 2, "{}") == 0) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// The length of the white-space character starting `text`, or 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character ending `text`, or 0.
std::size_t space_at_back(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (space_at_front(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace nolva::agent
