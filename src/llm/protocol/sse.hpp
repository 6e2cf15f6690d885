#pragma once

// Line reading of a server-sent event body. Bytes arrive in blocks cut anywhere (inside a
// line, inside a multi-byte character); lines are handed out whole, in order, as soon as
// their line feed has arrived.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::llm::protocol::sse {

class LineReader {
 public:
  // Appends one block of the body.
  void feed(std::string_view bytes);

  // The next complete line: decoded as UTF-8 with invalid sequences replaced by U+FFFD and
  // trimmed of white space at both ends (so a carriage return before the line feed goes too).
  // Nothing while no complete line is buffered. The view is valid until the next call.
  std::optional<std::string_view> next_line();

  // Bytes of an unfinished line (no line feed yet).
  std::size_t pending_bytes() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::string decoded_;    // holds a line that needed replacement characters
};

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The payload of a "data: " line (word, colon, one space), trimmed; nothing for other lines.
// "data:" without the space is not a data line.
std::optional<std::string_view> data_payload(std::string_view line);

// The event type of an "event: " line, trimmed; nothing for other lines.
std::optional<std::string_view> event_type(std::string_view line);

}  // namespace nolva::llm::protocol::sse
