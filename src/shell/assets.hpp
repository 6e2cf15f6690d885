#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace nolva::shell {

// One embedded file: its path below the front-end's root ("/index.html") and its
// bytes as one zstd frame.
struct AssetEntry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// The front-end compiled into the executable. Entries are sorted by path.
// `script_digests` holds "'sha256-<base64>'" for every script file.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_digests;

  const AssetEntry* find(std::string_view path) const;
};

// The table generated from the front-end build (or the built-in fallback page).
const AssetTable& embedded_assets();

// Decompresses one entry; nullopt when the frame is corrupt.
std::optional<std::string> decompress(const AssetEntry& entry);

// The path a request asks for, normalised: one trailing "/" dropped,
// percent-decoded (invalid UTF-8 replaced), empty meaning "index.html", one
// leading "/" dropped.
std::string normalize_asset_path(std::string_view request_path);

// Answers a request of the app origin from `table`: the path, then the path with
// ".html", then "<path>/index.html", then "index.html"; a blob that does not
// decompress counts as missing. nullopt when nothing is found. The response
// carries the media type and the Content-Security-Policy.
std::optional<SchemeResponse> serve_asset(const AssetTable& table, std::string_view request_path);

// The media type by the path's extension, else by the content.
std::string media_type(std::string_view path, std::string_view content);

}  // namespace nolva::shell
