#pragma once

// Authored knowledge documents: any vault file may carry a chain of immutable
// Markdown versions (content in the blob store), a state row naming the head
// and the published version, and the images its text embeds.
//
// Reference invariant: each version row and each asset row holds one
// reference on its blob; an authored file's row holds one on the blob of its
// head. Every path below that takes a reference and then fails gives it back.
//
// Blocking; run on the blocking pool. Failures are RagError.

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "rag/vault/store.hpp"
#include "rag/vault/vault_file.hpp"

namespace nolva::rag::vault::docs {

inline constexpr uint64_t kImageSizeCap = 20ull * 1024 * 1024;

struct KbDocVersion {
  std::string file_id;
  int64_t version = 0;
  std::string content_hash;
  int64_t size_bytes = 0;
  std::string author;
  std::optional<std::string> note;
  int64_t created_at = 0;
};
boost::json::object to_json(const KbDocVersion& v);

struct KbDocState {
  std::string file_id;
  int64_t head_version = 0;
  std::string canonical_hash;
  int64_t updated_at = 0;
  int64_t published_version = 0;
  std::optional<std::string> published_hash;
};

class KbDocsRepo {
 public:
  explicit KbDocsRepo(db::DbPool pool) : pool_(std::move(pool)) {}

  // Nothing for a missing row; a failing read throws RagError (storage kind).
  std::optional<KbDocVersion> get_version(std::string_view file_id, int64_t version) const;
  // Newest first.
  std::vector<KbDocVersion> list_versions(std::string_view file_id) const;
  // Optimistic head check: succeeds only when `expected_head` is the current
  // head (0 without a chain); returns the new version, expected_head + 1.
  int64_t commit_version(std::string_view file_id, int64_t expected_head,
                         std::string_view content_hash, int64_t size_bytes, std::string_view author,
                         const std::optional<std::string>& note) const;
  void publish_version(std::string_view file_id, int64_t version) const;
  std::optional<KbDocState> get_state(std::string_view file_id) const;
  // False when the (file, blob) pair was already registered.
  bool add_asset(std::string_view file_id, std::string_view blob_hash,
                 const std::optional<std::string>& filename, const std::optional<std::string>& mime,
                 int64_t size_bytes) const;
  // Removes versions and state; returns one content hash per removed version.
  std::vector<std::string> delete_for_file(std::string_view file_id) const;
  // Removes the asset rows; returns their blob hashes.
  std::vector<std::string> delete_assets_for_file(std::string_view file_id) const;

 private:
  db::DbPool pool_;
};

// A new vault file of source type "authored" with version 1 by "user". The
// display path is canonicalised; one that cannot be is refused.
std::pair<VaultFile, int64_t> create_authored_doc(const std::filesystem::path& vault_root,
                                                  const db::DbPool& pool, std::string_view ns,
                                                  std::string_view display_path,
                                                  std::string_view file_name,
                                                  std::string_view markdown);
int64_t save_doc_version(const std::filesystem::path& vault_root, const db::DbPool& pool,
                         std::string_view file_id, int64_t base_version, std::string_view markdown,
                         std::string_view author, const std::optional<std::string>& note);
std::string read_version_content(const std::filesystem::path& vault_root, const db::DbPool& pool,
                                 std::string_view file_id, int64_t version);
// Removes the chain and the assets, releasing their references; returns the
// number of versions removed.
int64_t purge_doc_versions(const db::DbPool& pool, const BlobStore& store,
                           std::string_view file_id);

// The lower-cased extension when it is png, jpg, jpeg, gif or webp.
std::string validate_image_ext(std::string_view file_name);
std::string read_asset_file_checked(const std::filesystem::path& path);
// Checks size and that the content sniffs as an image, then saves it.
BlobInfo validate_and_save_doc_asset(const std::filesystem::path& vault_root,
                                     const db::DbPool& pool, std::string_view file_id,
                                     std::string_view bytes, std::string_view extension,
                                     const std::optional<std::string>& file_name);
BlobInfo save_doc_asset(const std::filesystem::path& vault_root, const db::DbPool& pool,
                        std::string_view file_id, std::string_view bytes,
                        std::string_view extension, const std::optional<std::string>& file_name,
                        const std::optional<std::string>& mime);

}  // namespace nolva::rag::vault::docs
