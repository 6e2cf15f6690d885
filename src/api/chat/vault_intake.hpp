#pragma once

// Bringing a chat message's attachments into the account's storage before the user
// message is stored: vault references resolved to their blobs, files flagged for the
// knowledge base uploaded into the vault (and indexed when an indexer is set), and
// every other local file copied into the content-addressed attachment store under the
// account's data directory. Nothing here fails the turn: problems are recorded in the
// results or logged, and the attachment keeps its fields.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/chat/attachments.hpp"
#include "db/pool.hpp"

namespace nolva::api::chat {

// Asks the knowledge base to index one vault file. Blocking.
class AttachmentIndexer {
 public:
  virtual ~AttachmentIndexer() = default;
  // The ingest job id (none or empty when the knowledge base made none), or the
  // failure text.
  virtual std::expected<std::optional<std::string>, std::string> request_index(
      const std::string& vault_file_id, const std::string& batch_id) = 0;
};

// The mounted account's knowledge base as the intake uses it.
struct KnowledgeBase {
  std::filesystem::path vault_root;            // the BlobStore root
  std::string ns;                              // namespace of imported files
  db::DbPool rag;                              // the vault registry's pool
  std::shared_ptr<AttachmentIndexer> indexer;  // null: files are stored and left unindexed
};

inline constexpr std::uint64_t kMaxVaultImportBytes = 209715200;

boost::asio::awaitable<KbResults> resolve_vault_attachments_inplace(
    const std::optional<KnowledgeBase>& kb, std::vector<AttachmentInput>& attachments);

boost::asio::awaitable<KbResults> sink_chat_attachments_to_vault(
    const std::optional<KnowledgeBase>& kb, const std::vector<AttachmentInput>& attachments);

boost::asio::awaitable<void> relocate_chat_attachments_under_data_dir(
    const std::optional<KnowledgeBase>& kb, std::vector<AttachmentInput>& attachments,
    const std::string& data_dir, KbResults& results);

// The absolute path of a vault file's blob. Blocking.
std::optional<std::string> vault_blob_abs_path(const std::optional<KnowledgeBase>& kb,
                                               const std::string& vault_file_id);

// Stores a copy of `source` as "<root>/<h[0..2]>/<sha256>[.<ext>]"; identical content
// is stored once. Written under a temporary name and renamed, so the destination is
// always complete. Blocking.
std::expected<std::filesystem::path, std::error_code> copy_into_cas(
    const std::filesystem::path& source, const std::filesystem::path& root);

// Whether `path` lies under `root`, both canonicalised (both must exist).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace nolva::api::chat
