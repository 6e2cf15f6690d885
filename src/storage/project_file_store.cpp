#include "storage/project_file_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "config/dirs.hpp"
#include "rag/vault/unicode_space.hpp"

namespace nolva::storage::project_file_store {

namespace fs = std::filesystem;

namespace {

// The low 32 bits of 64-bit FNV-1a.
std::uint32_t fnv1a_low32(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return static_cast<std::uint32_t>(h);
}

std::int64_t modified_ms(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace

std::string seg_of(std::string_view key) {
  const auto s = scoped_store::sanitize_unicode(key);
  if (!s.empty() && s == rag::vault::trim_ws(key)) return s;
  const auto hash = fmt::format("{:08x}", fnv1a_low32(key));
  return s.empty() ? "artifact_" + hash : s + "_" + hash;
}

std::optional<std::pair<std::int64_t, std::string>> parse_version_file(std::string_view segment,
                                                                       std::string_view name) {
  if (!name.starts_with(segment)) return std::nullopt;
  name.remove_prefix(segment.size());
  if (!name.starts_with("-v")) return std::nullopt;
  name.remove_prefix(2);
  const auto digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || name[digits] != '.') return std::nullopt;
  std::int64_t version = 0;
  const auto [end, err] = std::from_chars(name.data(), name.data() + digits, version);
  if (err != std::errc() || end != name.data() + digits) return std::nullopt;
  const auto ext = name.substr(digits + 1);
  if (ext.empty()) return std::nullopt;
  return std::pair{version, std::string(ext)};
}

std::vector<DeliverableFileMeta> scan_version_files(const fs::path& key_dir,
                                                    std::string_view segment) {
  std::vector<DeliverableFileMeta> out;
  std::error_code ec;
  fs::directory_iterator it(key_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = config::path_text(it->path().filename());
    auto parsed = parse_version_file(segment, name);
    if (!parsed) continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    const auto size = fs::file_size(it->path(), sec);
    if (sec) continue;
    out.push_back({name, std::move(parsed->second), parsed->first, size, modified_ms(it->path())});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.version > b.version; });
  return out;
}

std::vector<std::pair<std::string, std::vector<DeliverableFileMeta>>> scan_deliverables_dir(
    const fs::path& deliverables_dir) {
  std::vector<std::pair<std::string, std::vector<DeliverableFileMeta>>> out;
  std::error_code ec;
  fs::directory_iterator it(deliverables_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = config::path_text(it->path().filename());
    std::error_code sec;
    if (name.starts_with(".") || !fs::is_directory(it->path(), sec)) continue;
    auto files = scan_version_files(it->path(), name);
    if (!files.empty()) out.emplace_back(name, std::move(files));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

ProjectFileStore::ProjectFileStore(fs::path projects_root)
    : store_{std::move(projects_root), kMaxDeliverableBytes, true} {}

fs::path ProjectFileStore::deliverables_dir(const std::optional<fs::path>& bound,
                                            std::string_view project_id) const {
  if (bound) return *bound / "deliverables";
  return store_.root / scoped_store::sanitize(project_id) / "deliverables";
}

std::expected<std::size_t, scoped_store::Error> ProjectFileStore::remove_deliverable_at(
    const std::optional<fs::path>& bound, std::string_view project_id, std::string_view key,
    std::optional<std::int64_t> version) const {
  const auto segment = seg_of(key);
  // The hash fallback keeps separators and ".." out of a segment; a lone "." would
  // name the deliverables folder itself.
  if (segment == ".") return std::unexpected(fmt::format("rel 含非法段 `{}`", segment));
  const auto folder = deliverables_dir(bound, project_id);
  {
    // A deliverables folder that is a link out of the project is not the project's.
    std::error_code ec;
    const auto owner = bound ? *bound : store_.root;
    auto canonical_owner = fs::canonical(owner, ec);
    if (ec) canonical_owner = owner;
    const auto canonical_folder = fs::canonical(folder, ec);
    if (!ec && !scoped_store::is_inside(canonical_folder, canonical_owner))
      return std::unexpected(
          fmt::format("refusing to touch path outside store root: {}", canonical_folder.string()));
  }
  // Confinement is to the deliverables folder itself, not just the store root: a key
  // folder that is a link elsewhere in the project cannot be emptied through here.
  const scoped_store::ScopedStore shelf{folder, store_.max_file_bytes, true};
  std::size_t removed = 0;
  for (const auto& file : scan_version_files(folder / segment, segment)) {
    if (version && file.version != *version) continue;
    const auto rel = segment + "/" + file.file_name;
    auto gone = shelf.remove_file(rel);
    if (!gone) return std::unexpected(gone.error());
    ++removed;
  }
  if (removed > 0) {
    std::error_code ec;
    // Only a real, now empty folder goes; a failure is harmless.
    if (fs::is_directory(fs::symlink_status(folder / segment, ec)))
      fs::remove(folder / segment, ec);
  }
  return removed;
}

}  // namespace nolva::storage::project_file_store
