#include "config/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/text.hpp"

namespace nolva::config {

namespace {

std::filesystem::path home_or_empty() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path local_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') return x;
  const auto home = home_or_empty();
  if (home.empty()) return ".";
  return home / ".local" / "share";
}

std::filesystem::path home_dir() {
  auto home = home_or_empty();
  return home.empty() ? std::filesystem::path(".") : home;
}

std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (util::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // Take the longest prefix of at most four bytes that is one valid sequence.
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
      if (util::is_valid_utf8(std::string_view(raw).substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace nolva::config
