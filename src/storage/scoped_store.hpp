#pragma once

// A folder that file operations are confined to, and the naming rules the stores
// share. Only what removal needs lives here so far.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nolva::storage::scoped_store {

// ASCII-safe path segment: trimmed; every character but ASCII letters, digits, '.',
// '_' and '-' becomes one '_'; then every ".." becomes "_". May be empty.
std::string sanitize(std::string_view text);
// Like sanitize, but keeps non-ASCII characters: only '"', '*', '/', ':', '<', '>',
// '?', '\', '|' and control characters become '_'; then every ".." becomes "_".
std::string sanitize_unicode(std::string_view text);

// Whether canonical `path` is `root` or below it, by whole components.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Error texts of the store are shown to the caller as they are.
using Error = std::string;

struct ScopedStore {
  std::filesystem::path root;
  std::uint64_t max_file_bytes = 0;  // 0: no limit
  bool allow_unicode = false;

  // The canonical form of root/rel, refused unless it lies inside the canonical root
  // (links resolved, so a link leading out of the store is refused).
  std::expected<std::filesystem::path, Error> confined(std::string_view rel) const;
  // Deletes one file inside the root.
  std::expected<void, Error> remove_file(std::string_view rel) const;
};

}  // namespace nolva::storage::scoped_store
