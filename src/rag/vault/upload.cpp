#include "rag/vault/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "log/logging.hpp"
#include "rag/vault/blob_refs.hpp"
#include "rag/vault/path.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace nolva::rag::vault {
namespace fs = std::filesystem;
namespace {

auto log() { return logging::get("rag::vault::upload"); }

std::string lossy(const fs::path& p) { return path::lossy_text(p.native()); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return low(x) == low(y);
  });
}

// The final name of `p` when it has one that is valid UTF-8.
std::optional<std::string> final_name(const fs::path& p) {
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (path::lossy_text(name) != name) return std::nullopt;
  return name;
}

RagError path_refused(const path::PathError& e) { return RagError::invalid_input(e.text()); }

struct WalkCounts {
  uint64_t visited_entries = 0, visited_files = 0, skipped_hidden = 0;
};

}  // namespace

boost::json::object to_json(const SkippedItem& s) {
  return {{"path", s.path}, {"reason", s.reason}};
}

boost::json::object to_json(const UploadOutcome& o) {
  auto files = [](const std::vector<VaultFile>& v) {
    boost::json::array a;
    for (const auto& f : v) a.push_back(to_json(f));
    return a;
  };
  boost::json::array skipped;
  for (const auto& s : o.skipped) skipped.push_back(to_json(s));
  boost::json::object out;
  out["batch_id"] = o.batch_id;
  out["uploaded"] = files(o.uploaded);
  out["reused"] = files(o.reused);
  out["skipped"] = std::move(skipped);
  return out;
}

std::optional<boost::json::value> tabular_metadata(std::string_view display_path) {
  if (!has_tabular_extension(display_path)) return std::nullopt;
  return boost::json::value(boost::json::object{{"tabular", true}});
}

void VaultUploader::handle_one(std::string_view ns, std::string_view source_type,
                               const fs::path& source, const std::string& display_path,
                               UploadOutcome& out) const {
  std::error_code ec;
  auto size = fs::file_size(source, ec);
  if (ec) throw RagError::io(ec);
  if (size > max_file_size) {
    out.skipped.push_back({display_path, fmt::format("exceeds size limit ({} bytes)", size)});
    return;
  }
  if (allowed_extensions) {
    auto name = final_name(source);
    auto ext = name ? name_extension(*name) : std::nullopt;
    bool allowed = ext && std::ranges::any_of(*allowed_extensions, [&](const std::string& a) {
                     return equals_ignoring_ascii_case(*ext, a);
                   });
    if (!allowed) {
      out.skipped.push_back({display_path, "extension not allowed"});
      return;
    }
  }
  // A failed look-up is treated as "no row": the insert's unique index decides.
  if (auto existing = repo.find_by_path(ns, display_path)) {
    out.reused.push_back(std::move(*existing));
    return;
  }
  std::string stored_name = final_name(source).value_or("unnamed");
  BlobInfo blob = blob_store.ingest_file(source, stored_name);
  repo.upsert_blob(blob.hash, blob.rel_path, static_cast<int64_t>(blob.size_bytes), blob.mime_type);

  VaultFile f;
  f.id = new_vault_file_id();
  f.ns = std::string(ns);
  f.display_path = display_path;
  f.original_filename = stored_name;
  f.blob_hash = blob.hash;
  f.size_bytes = static_cast<int64_t>(blob.size_bytes);
  f.mime_type = blob.mime_type;
  f.source_type = std::string(source_type);
  f.upload_batch_id = out.batch_id;
  f.status = VaultFileStatus::Uploaded;
  f.uploaded_at = util::now_ms();
  f.metadata = tabular_metadata(display_path);
  try {
    repo.insert_file(f);
  } catch (const RagError&) {
    // Give back the reference taken for the row that did not come to be.
    release_blob_reference(repo, blob_store, blob.hash);
    throw;
  }
  out.uploaded.push_back(std::move(f));
}

UploadOutcome VaultUploader::upload_single(std::string_view ns, const fs::path& source,
                                           std::string_view display_path,
                                           std::optional<std::string> batch_id,
                                           std::optional<boost::json::value> metadata) const {
  std::error_code ec;
  auto st = fs::status(source, ec);
  if (ec || !fs::exists(st)) {
    throw RagError::invalid_input(fmt::format("source path not found: {}", lossy(source)));
  }
  if (!fs::is_regular_file(st)) {
    throw RagError::invalid_input(
        fmt::format("upload_single only supports regular files: {}", lossy(source)));
  }
  auto canonical = path::normalize_display_path(display_path);
  if (!canonical) throw path_refused(canonical.error());

  UploadOutcome out;
  out.batch_id = batch_id ? std::move(*batch_id) : util::uuid_v4();
  if (metadata && metadata->is_object() && has_tabular_extension(*canonical) &&
      !metadata->as_object().contains("tabular")) {
    metadata->as_object()["tabular"] = true;
  }
  handle_one(ns, "single_file", source, *canonical, out);
  if (metadata) {
    VaultFile* target = !out.uploaded.empty() ? &out.uploaded.front()
                        : !out.reused.empty() ? &out.reused.front()
                                              : nullptr;
    if (target) {
      repo.update_metadata(target->id, metadata);
      target->metadata = std::move(metadata);
    }
  }
  request_indexing(out);
  return out;
}

UploadOutcome VaultUploader::upload(const UploadRequest& req) const {
  UploadOutcome out;
  out.batch_id = req.batch_id ? *req.batch_id : util::uuid_v4();
  const fs::path& src = req.source_path;
  std::error_code ec;
  auto st = fs::status(src, ec);
  if (ec || !fs::exists(st)) {
    throw RagError::invalid_input(fmt::format("source path not found: {}", lossy(src)));
  }

  if (fs::is_regular_file(st)) {
    auto name = final_name(src);
    if (!name) throw RagError::invalid_input("invalid file name");
    auto safe = path::sanitize_filename(*name);
    if (!safe) throw path_refused(safe.error());
    handle_one(req.ns, "single_file", src, *safe, out);
    request_indexing(out);
    return out;
  }
  if (!fs::is_directory(st)) {
    throw RagError::invalid_input(
        fmt::format("source is neither file nor directory: {}", lossy(src)));
  }

  std::string root = req.display_root ? *req.display_root : final_name(src).value_or("");
  WalkCounts counts;
  counts.visited_entries = 1;  // the source directory itself

  auto on_file = [&](const fs::path& file) {
    ++counts.visited_files;
    std::string name = lossy(file.filename());
    fs::path rel = file.lexically_relative(src);
    std::string rel_text = rel.empty() ? name : lossy(rel);
    if (path::is_hidden_or_junk(name)) {
      ++counts.skipped_hidden;
      out.skipped.push_back({rel_text, "hidden / junk file (.DS_Store / ._* / .git*)"});
      return;
    }
    if (rel.empty() || rel.native().starts_with("..")) {
      throw RagError::invalid_input("strip_prefix failed");
    }
    std::string raw = root.empty() ? rel_text : fmt::format("{}/{}", root, rel_text);
    auto canonical = path::normalize_display_path(raw);
    if (!canonical) {
      out.skipped.push_back({rel_text, fmt::format("path: {}", canonical.error().text())});
      return;
    }
    handle_one(req.ns, "folder", file, *canonical, out);
  };

  // Depth first, in the order the file system lists entries; links are not
  // followed, so a link cannot lead the walk outside the source tree.
  auto walk = [&](auto& self, const fs::path& dir) -> void {
    std::error_code wec;
    fs::directory_iterator it(dir, wec);
    if (wec) {
      ++counts.visited_entries;
      out.skipped.push_back({lossy(dir), fmt::format("directory walk error: {}", wec.message())});
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(wec)) {
      ++counts.visited_entries;
      const fs::path& p = it->path();
      std::error_code sec;
      auto s = it->symlink_status(sec);
      if (sec) {
        out.skipped.push_back({lossy(p), fmt::format("directory walk error: {}", sec.message())});
        continue;
      }
      if (fs::is_directory(s)) {
        self(self, p);
      } else if (fs::is_regular_file(s)) {
        on_file(p);
      }
    }
    if (wec) {
      out.skipped.push_back({lossy(dir), fmt::format("directory walk error: {}", wec.message())});
    }
  };
  walk(walk, src);

  log()->info(
      "vault: directory walk done source={} visited_entries={} visited_files={} "
      "skipped_hidden={} uploaded={} reused={} skipped={}",
      lossy(src), counts.visited_entries, counts.visited_files, counts.skipped_hidden,
      out.uploaded.size(), out.reused.size(), out.skipped.size());
  if (counts.visited_files == 0) {
    out.skipped.push_back(
        {lossy(src), "directory contains no regular files (only sub-directories?)"});
  }
  request_indexing(out);
  return out;
}

void VaultUploader::request_indexing(const UploadOutcome& out) const {
  if (!indexer || (out.uploaded.empty() && out.reused.empty())) return;
  try {
    indexer->request_indexing(out);
  } catch (const std::exception& e) {
    log()->warn("vault: indexing request failed batch_id={} error={}", out.batch_id, e.what());
  }
}

}  // namespace nolva::rag::vault
