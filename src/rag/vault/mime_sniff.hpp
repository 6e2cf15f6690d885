#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolva::rag::vault {

// How many leading bytes sniff_mime needs at most.
inline constexpr std::size_t kSniffBytes = 64;

// The MIME type of content recognised by its magic bytes (common image
// formats, PDF, ZIP, gzip, RTF, MP3, MP4), or nothing. Text is never
// recognised: it has no magic bytes.
std::optional<std::string> sniff_mime(std::string_view leading_bytes);

}  // namespace nolva::rag::vault
