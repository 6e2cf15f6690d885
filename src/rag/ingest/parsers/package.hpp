#pragma once

// Read access to a ZIP package (the container of DOCX, PPTX and XLSX files) that holds
// hostile archives at bay: the entry count, each entry's inflated size, the inflated
// total of one package and the compression ratio of large entries are all capped, and
// an entry over a cap reads as absent. One Package is used by one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace nolva::rag::ingest::parsers {

struct PackageLimits {
  std::size_t max_entries = 100'000;
  std::uint64_t max_entry_bytes = 256ull << 20;
  std::uint64_t max_total_bytes = 1ull << 30;
  // Entries inflating past `ratio_floor_bytes` must not exceed this ratio.
  std::uint64_t max_ratio = 500;
  std::uint64_t ratio_floor_bytes = 1ull << 20;
};

class Package {
 public:
  enum class OpenError { kFile, kArchive };
  struct Failure {
    OpenError kind;
    std::string cause;
  };

  static std::expected<Package, Failure> open(const std::filesystem::path& path,
                                               PackageLimits limits = {});

  // Names of the entries that can be read (not encrypted), in directory order.
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // The entry's bytes; none when absent, unreadable, encrypted or over a cap.
  std::optional<std::string> read(std::string_view name);
  // Like read, and none unless the bytes are valid UTF-8.
  std::optional<std::string> read_text(std::string_view name);

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  Package(zip* z, PackageLimits limits) : zip_(z), limits_(limits) {}
  std::unique_ptr<zip, Closer> zip_;
  PackageLimits limits_;
  std::uint64_t inflated_ = 0;
};

}  // namespace nolva::rag::ingest::parsers
