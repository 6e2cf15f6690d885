#include "api/files/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nolva::api::files {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameAttempts = 100;

std::string numbered(std::string_view name, int attempt) {
  if (attempt == 0) return std::string(name);
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const auto stem = has_ext ? name.substr(0, dot) : name;
  const auto ext = has_ext ? name.substr(dot) : std::string_view();
  return std::string(stem) + "_" + std::to_string(attempt) + std::string(ext);
}

bool write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<fs::path, NewFileError> write_new_file(const fs::path& folder, std::string_view name,
                                                     std::string_view content) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const fs::path path = folder / numbered(name, attempt);
    // O_EXCL fails on any existing entry, a dangling link included; O_NOFOLLOW keeps a
    // link planted between two attempts from redirecting the write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(NewFileError{NewFileError::Stage::kCreate, std::strerror(errno)});
    }
    const bool ok = write_all(fd, content);
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
      const std::string why = std::strerror(ok ? errno : write_errno);
      std::error_code ec;
      fs::remove(path, ec);
      return std::unexpected(NewFileError{NewFileError::Stage::kWrite, why});
    }
    return path;
  }
  return std::unexpected(
      NewFileError{NewFileError::Stage::kNamesExhausted, "too many files with this name"});
}

}  // namespace nolva::api::files
