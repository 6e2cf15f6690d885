#pragma once

// The vault uploader: brings one file or a folder tree from the local disk
// into the vault. Each file is uploaded (stored and registered), reused (its
// display path is already registered in the namespace; nothing is read) or
// skipped with a reason. Display paths are always canonical (path.hpp), so no
// name found on disk can place a row outside its namespace's tree.
//
// Blocking (file reads, hashing, SQLite): run on the blocking pool. Calls
// share no state; any number may run at once.

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rag/vault/repo.hpp"
#include "rag/vault/store.hpp"

namespace nolva::rag::vault {

inline constexpr uint64_t kDefaultMaxFileSize = 200ull * 1024 * 1024;

struct UploadRequest {
  std::string ns;
  std::filesystem::path source_path;
  // Folder a directory's files appear under; absent: the directory's own
  // name; empty: no folder.
  std::optional<std::string> display_root;
  std::optional<std::string> batch_id;
};

struct SkippedItem {
  std::string path;
  std::string reason;
};

struct UploadOutcome {
  std::string batch_id;
  std::vector<VaultFile> uploaded;
  std::vector<VaultFile> reused;
  std::vector<SkippedItem> skipped;
};

boost::json::object to_json(const SkippedItem& s);
boost::json::object to_json(const UploadOutcome& o);

// Where an upload asks for its files to be indexed. The knowledge base plugs
// in here; without one the files stay stored and unindexed.
class IndexRequester {
 public:
  virtual ~IndexRequester() = default;
  // Called once per finished upload with the uploaded and reused files. A
  // failure is logged and does not undo the upload.
  virtual void request_indexing(const UploadOutcome& outcome) = 0;
};

// {"tabular": true} for a display path ending in .xlsx, .csv or .xls.
std::optional<boost::json::value> tabular_metadata(std::string_view display_path);

struct VaultUploader {
  BlobStore blob_store;
  // When present, only these extensions (ASCII case ignored, no dot) pass.
  std::optional<std::vector<std::string>> allowed_extensions;
  VaultRepo repo;
  uint64_t max_file_size = kDefaultMaxFileSize;
  std::shared_ptr<IndexRequester> indexer;  // may be null

  UploadOutcome upload(const UploadRequest& request) const;
  // One regular file (a symbolic link to one is followed) under a display path
  // of the caller's; `metadata` replaces the row's metadata.
  UploadOutcome upload_single(std::string_view ns, const std::filesystem::path& source,
                              std::string_view display_path,
                              std::optional<std::string> batch_id = std::nullopt,
                              std::optional<boost::json::value> metadata = std::nullopt) const;
  // The per-file step: appends to exactly one list of `out`, or throws.
  void handle_one(std::string_view ns, std::string_view source_type,
                  const std::filesystem::path& source, const std::string& display_path,
                  UploadOutcome& out) const;

 private:
  void request_indexing(const UploadOutcome& out) const;
};

}  // namespace nolva::rag::vault
