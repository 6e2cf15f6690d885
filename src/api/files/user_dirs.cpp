#include "api/files/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/dirs.hpp"
#include "util/text.hpp"

namespace nolva::api::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";

fs::path config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  return config::home_dir() / ".config";
}

// The value of one `KEY="value"` line: "$HOME/..." or an absolute path, with the
// backslash escapes of the file's shell-like quoting removed.
std::optional<fs::path> parse_value(std::string_view line) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  if (value.starts_with("$HOME")) {
    const auto rest = std::string_view(value).substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return config::home_dir() / fs::path(std::string(rest)).relative_path();
  }
  if (!value.starts_with('/')) return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> download_dir() {
  std::ifstream in(config_home() / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view text = util::trim_start_chars(line, " \t");
    if (!text.starts_with(kKey)) continue;
    text.remove_prefix(kKey.size());
    found = parse_value(
        util::trim_end_chars(text, " \t\r"));  // the last assignment wins, as in the shell
  }
  return found;
}

}  // namespace nolva::api::files
