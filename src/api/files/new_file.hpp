#pragma once

// Writing a file that did not exist before, for exports into folders the user also
// writes to. The name is ours or the user's, never a path.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nolva::api::files {

struct NewFileError {
  enum class Stage { kCreate, kWrite, kNamesExhausted };
  Stage stage = Stage::kCreate;
  std::string detail;  // the system's error text
};

// Creates `name` directly inside `folder` and writes `content`. An existing entry of that
// name (file, folder or link) is never opened, followed or replaced: the next free name
// "<stem>_1<ext>", "<stem>_2<ext>"… is taken instead. The folder must exist. A file that
// fails half-way is removed. Blocking.
std::expected<std::filesystem::path, NewFileError> write_new_file(
    const std::filesystem::path& folder, std::string_view name, std::string_view content);

}  // namespace nolva::api::files
