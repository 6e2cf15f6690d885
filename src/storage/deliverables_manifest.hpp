#pragma once

// ".manifest.json" beside a project's deliverables: who published which version file,
// when and from which task. An index of notes, never the truth of what exists: listings
// come from the folder scan, and an unreadable manifest only loses the notes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

namespace nolva::storage::deliverables_manifest {

inline constexpr std::string_view kManifestName = ".manifest.json";

struct DeliverableManifestEntry {
  std::string key;
  std::int64_t version = 0;
  std::string file;  // "<segment>/<file name>", relative to the deliverables folder
  std::optional<std::string> source_task_id;
  std::optional<std::string> published_by;
  std::int64_t published_at = 0;  // epoch ms
  std::optional<std::string> sha256;

  static constexpr std::string_view kRecordName = "DeliverableManifestEntry";
  static constexpr auto record_fields() {
    using util::json::field;
    using E = DeliverableManifestEntry;
    return std::tuple{field<&E::key>("key").required(),
                      field<&E::version>("version").required(),
                      field<&E::file>("file").required(),
                      field<&E::source_task_id>("source_task_id").omit_when_absent(),
                      field<&E::published_by>("published_by").omit_when_absent(),
                      field<&E::published_at>("published_at").required(),
                      field<&E::sha256>("sha256").omit_when_absent()};
  }
};

struct ManifestDoc {
  std::vector<DeliverableManifestEntry> entries;

  static constexpr std::string_view kRecordName = "ManifestDoc";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ManifestDoc::entries>("entries")};
  }
};

// The manifest of `folder`; empty when missing, unreadable or not a valid manifest.
ManifestDoc read_manifest(const std::filesystem::path& folder);

// Writes the whole manifest (two-space indented JSON), creating the folder.
std::expected<void, std::string> write_manifest(const std::filesystem::path& folder,
                                                const ManifestDoc& doc);

// Drops the entries of `key` or of files in the `segment` folder, only those of
// `version` when given; the number dropped. Nothing is written when none matched.
std::expected<std::size_t, std::string> remove_entries(const std::filesystem::path& folder,
                                                       std::string_view key,
                                                       std::string_view segment,
                                                       std::optional<std::int64_t> version);

}  // namespace nolva::storage::deliverables_manifest
