#pragma once

// The long-term memory store of an account: the `memories` rows of every
// identity, their embeddings and vector pre-filter, and the consolidation
// lock, log and snapshots (memory_embeddings.cpp, memory_consolidation.cpp).
//
// Every operation is synchronous and blocking: it takes one pooled connection
// of the business database for its duration. Callers on the async runtime run
// them on the blocking pool. SQLite and pool failures are thrown as DbError.
//
// Reads, updates and deletes of single memories name the identity as well as
// the id: a memory of another identity is treated as absent.
//
// Thread-safety: shared by reference among its users; the provider and the
// background executor are set once at mount and only read afterwards.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "llm/embedding.hpp"

namespace nolva::db::memories {

enum class MemoryType : uint8_t { User, Feedback, Project, Reference, Business, Preference };
std::string_view memory_type_text(MemoryType t);
// Exact lower-case texts only; anything else (including "project") is Project.
MemoryType memory_type_from_str(std::string_view text);

struct NewMemory {
  std::string identity_id;
  std::string name;
  std::string description;
  std::string body;  // the content without its header
  MemoryType memory_type = MemoryType::Project;
};

struct Memory {
  std::string id;  // "mem_" + 8 hex digits
  std::string identity_id;
  std::string name;
  std::string description;
  std::string memory_type;  // the column as stored
  std::string content;      // header + body
  int64_t access_count = 0;
  std::optional<std::string> last_accessed;
  std::string created_at;  // RFC 3339 (db/timestamps.hpp)
  std::string updated_at;
};

struct MemoryHeader {
  std::string id;
  std::string name;
  std::string description;
  std::string memory_type;
  std::string updated_at;
};

// A memory waiting for its embedding: the catch-up builds the text from these.
struct PendingEmbedding {
  std::string id;
  std::string name;
  std::string description;
  std::string content;  // stored content, header included
};

using ScoredId = std::pair<std::string, float>;

// One write of a batch: a new memory (`memory`), a rewrite of memory `id` (name,
// description and body of `memory`, type `type_text`), or the removal of memory `id`.
struct MemoryWrite {
  enum class Kind : uint8_t { Insert, Update, Remove };
  Kind kind = Kind::Insert;
  NewMemory memory;
  std::string id;
  std::string type_text;
};

// Runs a task in the background, detached (the runtime's blocking pool in the
// application). The store never waits for what it hands over.
using BackgroundExecutor = std::function<void(std::function<void()>)>;

// "---\nname: …\ndescription: …\ntype: …\n---\n\n<body>".
std::string stored_content(std::string_view name, std::string_view description,
                           std::string_view type_text, std::string_view body);
// Keys in field order; last_accessed null when absent.
boost::json::object to_json(const Memory& m);
// "- [type] name (updated_at)[: description]" lines joined by "\n".
std::string format_manifest(const std::vector<MemoryHeader>& headers);

// --- embedding helpers ---
inline constexpr std::size_t kEmbedTextMaxChars = 6000;
// "name\n\ndescription\n\nbody", cut to its first 6000 characters.
std::string embed_text_for(std::string_view name, std::string_view description,
                           std::string_view body);
// Little-endian float32 components, no header.
std::vector<unsigned char> vec_to_blob(const std::vector<float>& v);
// Throws DbError "vector blob length N not multiple of 4".
std::vector<float> blob_to_vec_f32(const std::vector<unsigned char>& bytes);
// Cosine over the common prefix; 0 when it is empty or either side is zero.
float cosine_similarity(const std::vector<float>& q, const std::vector<float>& v);
// Sets the vector, its dimension and provider, and status 'ok'. An unknown id
// changes nothing.
void persist_embedding_raw(const DbPool& pool, std::string_view memory_id,
                           const std::vector<float>& vector, std::string_view provider_id);

class MemoryStore {
 public:
  static constexpr int64_t kSearchWindow = 200;

  explicit MemoryStore(DbPool pool) : pool_(std::move(pool)) {}
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  const DbPool& pool() const { return pool_; }

  // Set-once slots; false when already filled (the first value stays).
  bool set_embedding_provider(std::shared_ptr<llm::EmbeddingProvider> provider);
  bool set_background_executor(BackgroundExecutor executor);
  std::shared_ptr<llm::EmbeddingProvider> embedding_provider() const;

  // --- rows ---
  Memory insert(const NewMemory& memory);
  // One transaction: a failure ends the batch with its error, stores none of
  // its rows and requests no embedding at all.
  std::vector<std::string> insert_batch(const std::vector<NewMemory>& memories);
  // Clears the embedding (status 'pending'); true when a row changed.
  bool update(std::string_view identity_id, std::string_view id, std::string_view name,
              std::string_view description, std::string_view body, std::string_view type_text);
  bool remove(std::string_view identity_id, std::string_view id);
  // Every write in order inside one immediate transaction; for each, whether it changed a
  // row. A failure rolls all of them back and rethrows. Embeddings of inserted and
  // rewritten memories are requested after the commit.
  std::vector<bool> write_batch(std::string_view identity_id,
                                const std::vector<MemoryWrite>& writes);
  std::optional<Memory> get(std::string_view identity_id, std::string_view id);
  // The identity's memories among `ids`, in that order, each read counted.
  std::vector<Memory> read_selected(std::string_view identity_id,
                                    const std::vector<std::string>& ids);
  std::vector<MemoryHeader> scan_headers(std::string_view identity_id, int64_t limit);
  // Ids among the 200 most recently updated whose "name description" holds
  // most keywords (case-insensitive), at most keywords × limit of them.
  std::vector<std::string> substring_search_ids(std::string_view identity_id,
                                                const std::vector<std::string>& keywords,
                                                std::size_t limit_per_keyword);
  std::vector<Memory> list_all_for_identity(std::string_view identity_id);
  int64_t count_by_identity(std::string_view identity_id);
  // Conversations of the identity with a message after `since_secs`; any
  // failure reads as 0.
  int64_t count_sessions_since(std::string_view identity_id, int64_t since_secs) noexcept;

  // --- embeddings ---
  // Hands the embedding of one memory to the background executor; nothing
  // happens without a provider or an executor. `written_at` (the memory's
  // updated_at when the text was written) keeps an older text's vector from
  // landing after a newer text's.
  void schedule_embedding(std::string id, std::string text,
                          std::optional<std::string> written_at = std::nullopt);
  std::vector<PendingEmbedding> list_pending_embedding_ids(std::string_view identity_id,
                                                           int64_t limit);
  std::vector<std::string> identities_with_pending_embeddings();
  // 'ok' rows embedded by another (or no) provider become 'stale'; returns
  // the count. Touches every identity.
  int64_t mark_stale_on_provider_change(std::string_view provider_id);
  // The identity's embedded memories closest to the query, best first; empty
  // without a provider or when the query cannot be embedded.
  std::vector<ScoredId> vector_prefilter(std::string_view identity_id, std::string_view query,
                                         std::size_t top_k);
  // Each id's best score among the queries for which it was in the top k.
  std::vector<ScoredId> vector_prefilter_batch(std::string_view identity_id,
                                               const std::vector<std::string>& queries,
                                               std::size_t top_k);

  // --- consolidation ---
  // Takes the identity's lock for `ttl_secs` unless a live one is held.
  bool try_acquire_lock(std::string_view identity_id, std::string_view holder, int64_t ttl_secs);
  void release_lock(std::string_view identity_id);
  // Puts back the previous run's start (0: removes the lock row).
  void rollback_lock(std::string_view identity_id, int64_t earlier_start_secs);
  // The lock row's start in Unix seconds (0 when unparsable), or nothing.
  std::optional<int64_t> read_last_consolidated_at(std::string_view identity_id);
  // "dream_<unix seconds>"; a second run in the same second fails on the key.
  std::string begin_consolidation_log(std::string_view identity_id, int64_t input_count);
  void complete_consolidation_log(std::string_view log_id, int64_t merged, int64_t deleted,
                                  int64_t output, int64_t duration_ms, std::string_view status,
                                  const std::optional<std::string>& error);
  // Stores all the identity's memories as one JSON array; returns the "snap_" id.
  std::string create_snapshot(std::string_view identity_id, std::string_view consolidation_id);

 private:
  // The identity's usable embedded memories (status 'ok', length of the
  // queries) and, per query, each one's similarity. Vectors are scored as
  // they are decoded and never held together, so memory stays flat.
  struct Candidates {
    std::vector<std::string> ids;
    std::vector<std::vector<float>> scores;  // [query][candidate]
  };
  Candidates score_candidates(std::string_view identity_id,
                              const std::vector<std::vector<float>>& queries);
  BackgroundExecutor background() const;

  DbPool pool_;
  mutable std::mutex slots_mu_;
  std::shared_ptr<llm::EmbeddingProvider> provider_;
  BackgroundExecutor background_;
};

}  // namespace nolva::db::memories
