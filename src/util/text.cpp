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

}  // namespace nolva::util
