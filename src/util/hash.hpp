#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolva::util {

// Lower-case hex digests.
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// Base64 with padding, in the standard and the URL-safe alphabet.
std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data, bool pad = true);

// Decodes either alphabet, padded or not; nullopt on a character outside the
// alphabet or an impossible length.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace nolva::util
