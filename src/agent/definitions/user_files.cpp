#include "agent/definitions/user_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "util/text.hpp"

namespace nolva::agent::user_files {

namespace fs = std::filesystem;

std::expected<std::vector<fs::path>, std::string> list_json_files(const fs::path& dir) {
  std::error_code ec;
  // Metadata that cannot be read (missing, broken link, no access) means
  // there is nothing to load and nothing worth reporting.
  const auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return std::unexpected(std::string());
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.extension() == ".json") out.push_back(p);
  }
  return out;
}

std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("read failed");
  std::string text = std::move(ss).str();
  if (!util::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::vector<JsonFile> read_json_files(const fs::path& dir, std::string_view log_target,
                                      std::string_view unlistable, std::string_view unreadable) {
  std::vector<JsonFile> out;
  const auto files = list_json_files(dir);
  if (!files) {
    if (!files.error().empty()) {
      logging::get(log_target)
          ->warn("{} dir={} error={}", unlistable, config::path_text(dir), files.error());
    }
    return out;
  }
  for (const auto& path : *files) {
    auto text = read_utf8(path);
    if (!text) {
      logging::get(log_target)
          ->warn("{} path={} error={}", unreadable, config::path_text(path), text.error());
      continue;
    }
    out.push_back(JsonFile{path, std::move(*text)});
  }
  return out;
}

bool is_safe_file_stem(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == ".." || id.front() == '.') return false;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\') return false;
  }
  return util::is_valid_utf8(id);
}

}  // namespace nolva::agent::user_files
