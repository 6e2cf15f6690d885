#pragma once

// Legacy text encodings decoded to UTF-8 with ICU's converters.

#include <optional>
#include <string>
#include <string_view>

namespace nolva::rag::ingest::parsers {

// Decodes `bytes` named by an encoding label (WHATWG label names: "gbk", "gb2312",
// "big5", "shift_jis", "windows-1252", "latin1" …); malformed sequences become U+FFFD.
// None when the label names no known encoding.
std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view label);

// UTF-8 with malformed sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A leading byte-order mark: the encoding it selects ("UTF-8", "UTF-16LE", "UTF-16BE")
// and its length; none without one.
std::optional<std::pair<std::string_view, std::size_t>> byte_order_mark(std::string_view bytes);

}  // namespace nolva::rag::ingest::parsers
