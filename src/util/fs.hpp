#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nolva::util {

// Writes `content` to `path` so that readers see either the old file or the whole
// new one: a temporary sibling is written and fsync'ed, then renamed over the
// target, and the directory is synced. `mode` applies to the new file.
// Throws std::system_error on failure; the target is then left as it was.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0644);

// Reads a whole file. Throws std::system_error on failure.
std::string read_file(const std::filesystem::path& path);

// Renames a damaged file out of the way, keeping it: to "<path>.broken-<UTC time>"
// ("20250102T030405Z"), with "-<n>" added when that name is taken. Returns the new path.
// Throws std::system_error when the rename fails; the file is then where it was.
std::filesystem::path set_file_aside(const std::filesystem::path& path);

// Raises this process's soft limit on open files to its hard limit. Desktop sessions
// start processes with a soft limit of 1,024, which the API's connections, databases
// and child processes can exhaust; the hard limit is ours to take. Best effort.
void raise_open_file_limit();

}  // namespace nolva::util
