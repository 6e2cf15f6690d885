#pragma once

// The desktop's user folders as the user configured them.

#include <filesystem>
#include <optional>

namespace nolva::api::files {

// XDG_DOWNLOAD_DIR of "user-dirs.dirs" in the user's configuration folder
// ($XDG_CONFIG_HOME when absolute, else "<home>/.config"), with a leading "$HOME"
// expanded; nothing when unset, malformed or relative. Read on every call.
std::optional<std::filesystem::path> download_dir();

}  // namespace nolva::api::files
