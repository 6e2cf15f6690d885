#include "util/text.hpp"

namespace nolva::util {

namespace {
// Length of the UTF-8 sequence starting at `c`, or 1 for a stray byte.
std::size_t seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xe) return 3;
  if ((c >> 3) == 0x1e) return 4;
  return 1;
}
}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    i += seq_len(static_cast<unsigned char>(text[i]));
  }
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < max_chars) {
    i += seq_len(static_cast<unsigned char>(text[i]));
    ++n;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\xE2\x80\xA6";  // …
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::vector<std::string_view> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    const auto next = text.find(sep, i);
    const auto end = next == std::string_view::npos ? text.size() : next;
    if (end > i) out.push_back(text.substr(i, end - i));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The length of the Unicode white-space character starting `t`, or 0. Matches the
// encoded bytes directly, so ill-formed UTF-8 never matches.
std::size_t unicode_space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return b(2) >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the Unicode white-space character ending `t`, or 0.
std::size_t unicode_space_at_back(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (unicode_space_at_front(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view s, Space space) {
  if (space == Space::Ascii) return trim_start_chars(s, kAsciiSpace);
  while (const std::size_t n = unicode_space_at_front(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end(std::string_view s, Space space) {
  if (space == Space::Ascii) return trim_end_chars(s, kAsciiSpace);
  while (const std::size_t n = unicode_space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s, Space space) {
  return trim_end(trim_start(s, space), space);
}

std::string_view trim_start_chars(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view trim_end_chars(std::string_view s, std::string_view chars) {
  const auto e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  return trim_end_chars(trim_start_chars(s, chars), chars);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace nolva::util
