#include "storage/deliverables_manifest.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace nolva::storage::deliverables_manifest {

namespace fs = std::filesystem;

ManifestDoc read_manifest(const fs::path& folder) {
  std::ifstream in(folder / kManifestName, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = util::json::read_json<ManifestDoc>(text.str());
  return doc ? std::move(*doc) : ManifestDoc{};
}

std::expected<void, std::string> write_manifest(const fs::path& folder, const ManifestDoc& doc) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto value = util::json::write(doc);
  if (!value) return std::unexpected(value.error());
  const auto text = util::json::dump_pretty(*value);
  try {
    // Replaced as a whole: a reader never sees half a manifest, and a link planted at
    // the manifest's name is replaced rather than written through.
    util::write_file_atomic(folder / kManifestName, text);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<std::size_t, std::string> remove_entries(const fs::path& folder, std::string_view key,
                                                       std::string_view segment,
                                                       std::optional<std::int64_t> version) {
  auto doc = read_manifest(folder);
  const std::string prefix = std::string(segment) + "/";
  const auto before = doc.entries.size();
  std::erase_if(doc.entries, [&](const DeliverableManifestEntry& e) {
    const bool of_key = e.key == key || e.file.starts_with(prefix);
    return of_key && (!version || e.version == *version);
  });
  const auto removed = before - doc.entries.size();
  if (removed == 0) return 0;
  auto written = write_manifest(folder, doc);
  if (!written) return std::unexpected(written.error());
  return removed;
}

}  // namespace nolva::storage::deliverables_manifest
