#include "llm/protocol/sse.hpp"

#include <cstring>

#include "util/text.hpp"

namespace nolva::llm::protocol::sse {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t len = valid_sequence_length(bytes);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    }
  }
  return out;
}

void LineReader::feed(std::string_view bytes) {
  // Compact only when the consumed prefix dominates, so a block holding many lines is not
  // shifted once per line.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> LineReader::next_line() {
  const auto* base = buffer_.data();
  const void* nl = std::memchr(base + start_, '\n', buffer_.size() - start_);
  if (nl == nullptr) {
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
  std::string_view line(base + start_, end - start_);
  start_ = end + 1;
  line = util::trim(line);
  if (util::is_valid_utf8(line)) return line;
  decoded_ = utf8_lossy(line);
  return util::trim(decoded_);
}

std::optional<std::string_view> data_payload(std::string_view line) {
  if (!line.starts_with("data: ")) return std::nullopt;
  return util::trim(line.substr(6));
}

std::optional<std::string_view> event_type(std::string_view line) {
  if (!line.starts_with("event: ")) return std::nullopt;
  return util::trim(line.substr(7));
}

}  // namespace nolva::llm::protocol::sse
