#pragma once

#include <filesystem>
#include <string>

namespace nolva::config {

// The user's local data directory: $XDG_DATA_HOME when it is an absolute path,
// else "<home>/.local/share"; "." when neither can be found. Looked up on every
// call, so tests and long-running processes see the current environment.
std::filesystem::path local_data_dir();

// The user's home directory: $HOME when set and non-empty, else the password
// database's entry; "." when neither gives one.
std::filesystem::path home_dir();

// A path as UTF-8 text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace nolva::config
