#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Reading the JSON files of a user directory, shared by the loaders of agent
// definitions and conversation kinds.
namespace nolva::agent::user_files {

// The entries directly inside `dir` whose extension is exactly ".json", in
// listing order. An error with empty text: `dir` does not exist (nothing to
// report). An error with text: it exists but cannot be listed.
std::expected<std::vector<std::filesystem::path>, std::string> list_json_files(
    const std::filesystem::path& dir);

// The whole file as UTF-8 text, or the reason it cannot be read.
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path);

struct JsonFile {
  std::filesystem::path path;
  std::string text;
};

// The readable "*.json" files directly inside `dir`, in listing order. A
// directory that exists but cannot be listed is logged as "<unlistable>
// dir=… error=…", a file that cannot be read as "<unreadable> path=…
// error=…", both at warning level under `log_target`; a missing directory
// is silently empty.
std::vector<JsonFile> read_json_files(const std::filesystem::path& dir, std::string_view log_target,
                                      std::string_view unlistable, std::string_view unreadable);

// Whether `id` can name a file on its own: one path component, no separator,
// not "." or "..", no control characters, not hidden, at most 200 bytes.
bool is_safe_file_stem(std::string_view id);

}  // namespace nolva::agent::user_files
