#pragma once

// Where a project's deliverables live: one folder per deliverable key under the
// project's "deliverables" folder, one file "<segment>-v<version>.<ext>" per version.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/scoped_store.hpp"

namespace nolva::storage::project_file_store {

inline constexpr std::uint64_t kMaxDeliverableBytes = 268435456;

struct DeliverableFileMeta {
  std::string file_name;
  std::string ext;  // everything after the first dot that follows the version digits
  std::int64_t version = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // 0 when unknown or before the epoch
};

// The folder segment of a deliverable key: the key made safe for file systems when
// that leaves it unchanged (trimmed), else that form (or "artifact") followed by "_"
// and a hash of the key, so different keys never share a folder by accident.
std::string seg_of(std::string_view key);

// The version and extension of "<segment>-v<digits>.<ext>", nothing for any other name.
std::optional<std::pair<std::int64_t, std::string>> parse_version_file(std::string_view segment,
                                                                       std::string_view file_name);

// The regular files (links not followed) of `key_dir` that are version files of
// `segment`, highest version first. A missing or unreadable folder gives none.
std::vector<DeliverableFileMeta> scan_version_files(const std::filesystem::path& key_dir,
                                                    std::string_view segment);

// (segment, version files) for every folder of `deliverables_dir` that does not start
// with "." and holds a version file, by segment name in byte order. Never fails.
std::vector<std::pair<std::string, std::vector<DeliverableFileMeta>>> scan_deliverables_dir(
    const std::filesystem::path& deliverables_dir);

// The project deliverables store over the account's "projects" folder. A project bound
// to a folder of its own keeps its deliverables there instead.
class ProjectFileStore {
 public:
  explicit ProjectFileStore(std::filesystem::path projects_root);

  const scoped_store::ScopedStore& store() const { return store_; }

  std::filesystem::path deliverables_dir(const std::optional<std::filesystem::path>& bound,
                                         std::string_view project_id) const;

  // Removes the key's version files, only those of `version` when given; the number
  // removed. Only regular files inside the project's deliverables folder are touched,
  // links resolved; the first failure stops and is returned.
  std::expected<std::size_t, scoped_store::Error> remove_deliverable_at(
      const std::optional<std::filesystem::path>& bound, std::string_view project_id,
      std::string_view key, std::optional<std::int64_t> version) const;

 private:
  scoped_store::ScopedStore store_;
};

}  // namespace nolva::storage::project_file_store
