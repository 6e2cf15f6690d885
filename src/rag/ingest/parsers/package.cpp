#include "rag/ingest/parsers/package.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest::parsers {

namespace {

auto log() { return logging::get("rag::ingest::package"); }

}  // namespace

void Package::Closer::operator()(zip* z) const {
  if (z != nullptr) zip_discard(z);
}

std::expected<Package, Package::Failure> Package::open(const std::filesystem::path& path,
                                                       PackageLimits limits) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Failure{OpenError::kFile, std::strerror(errno)});
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (z == nullptr) {
    ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string cause = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(Failure{OpenError::kArchive, std::move(cause)});
  }
  Package package(z, limits);
  const auto count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    return std::unexpected(
        Failure{OpenError::kArchive, fmt::format("too many entries ({})", count)});
  return package;
}

std::vector<std::string> Package::names() const {
  std::vector<std::string> out;
  const auto count = zip_get_num_entries(zip_.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) continue;
    out.emplace_back(st.name);
  }
  return out;
}

bool Package::contains(std::string_view name) const {
  return zip_name_locate(zip_.get(), std::string(name).c_str(), 0) >= 0;
}

std::optional<std::string> Package::read(std::string_view name) {
  const std::string key(name);
  const auto index = zip_name_locate(zip_.get(), key.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0)
    return std::nullopt;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return std::nullopt;
  const std::uint64_t size = st.size;
  const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : size;
  const bool too_big = size > limits_.max_entry_bytes;
  const bool too_dense = size > limits_.ratio_floor_bytes &&
                         size / std::max<std::uint64_t>(packed, 1) > limits_.max_ratio;
  const bool over_total = inflated_ + size > limits_.max_total_bytes;
  if (too_big || too_dense || over_total) {
    log()->warn("package entry refused name={} size={} packed={}", key, size, packed);
    return std::nullopt;
  }
  zip_file_t* file = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::nullopt;
  // The declared size bounds the read: inflating never goes past it.
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const auto n = zip_fread(file, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  const bool longer = zip_fread(file, &extra, 1) > 0;
  const bool failed = zip_fclose(file) != 0;
  if (got != data.size() || longer || failed) return std::nullopt;
  inflated_ += size;
  return data;
}

std::optional<std::string> Package::read_text(std::string_view name) {
  auto data = read(name);
  if (!data || !util::is_valid_utf8(*data)) return std::nullopt;
  return data;
}

}  // namespace nolva::rag::ingest::parsers
