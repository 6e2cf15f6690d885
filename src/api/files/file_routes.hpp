#pragma once

// The file routes under "/api/files": registering a picked file, serving local files
// to the web view, parsing them into text, saving clipboard images, exporting tables as
// CSV and removing attachment messages.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/router.hpp"

namespace nolva::api::files {

inline constexpr std::uint64_t kMaxAttachmentBytes = 52428800;
// Bound of one /local answer. The body is streamed, so this bounds transfer time
// and what the web view holds, not server memory.
inline constexpr std::uint64_t kMaxServedBytes = 209715200;

Router routes();

// The attachment form of a local file ({localPath, fileName, mimeType, mediaType,
// size}) after the checks every attachment passes: an existing regular file of at
// most 50 MiB with an accepted extension, inside the account's folders or picked by
// the user for this account. Throws AppError. Blocking.
boost::json::object checked_attachment(const ApiState& state, const std::string& local_path);

// Content type of a lower-case extension (exact match), "application/octet-stream"
// for anything unknown.
std::string_view mime_from_ext(std::string_view ext);
// "image", "video", "audio" or "document".
std::string_view media_type_from_ext(std::string_view ext);
// Whether the lower-case extension is one accepted for attachments.
bool is_attachment_extension(std::string_view ext);
// The part of the final name component after its last dot; empty when there is no
// dot or the only dot is the first character (".env").
std::string extension_of(const std::string& filename);

}  // namespace nolva::api::files
