#pragma once

// Whether a vault file must be (re)indexed, and how much of its index must be
// rebuilt. The fingerprint recorded at a file's last planned run (table
// kb_index_state, one row per vault file) is compared with the current facts;
// the plan names the stages to run and a short rationale users and logs see.
// The table is a cache of decisions: a lost row costs one full rebuild.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.hpp"

namespace nolva::rag::store {

enum class IndexStage : std::uint8_t { Chunk, Fts, Embed, DocEmbed, GraphExtract, RefLinks };
std::string_view stage_name(IndexStage s);

enum class IndexReason : std::uint8_t {
  Imported,
  Published,
  ManualReindex,
  SinkDelivered,
  BootReconcile,
  SettingsChanged,
};
std::string_view reason_name(IndexReason r);

// What a run would index.
struct IndexSourcePublished {
  std::string hash;  // blob hash of the published canonical body
  bool operator==(const IndexSourcePublished&) const = default;
};
struct IndexSourceOriginal {
  std::string blob_hash;  // blob hash of the uploaded file
  bool operator==(const IndexSourceOriginal&) const = default;
};
struct IndexSourceUnavailable {
  std::string reason;  // shown to the user
  bool operator==(const IndexSourceUnavailable&) const = default;
};
using IndexSource = std::variant<IndexSourcePublished, IndexSourceOriginal, IndexSourceUnavailable>;

struct IndexFingerprint {
  std::string content_hash;
  std::string embed_model;
  std::string chunk_params_hash;  // chunk_params_hash(size, overlap)
  std::int64_t tokenizer_version = 0;
};

// "c{size}o{overlap}".
std::string chunk_params_hash(std::size_t size, std::size_t overlap);

struct IndexState {
  std::string file_id;
  std::string indexed_hash;
  std::optional<std::string> embed_model;
  std::int64_t tokenizer_version = 0;
  std::optional<std::string> chunk_params_hash;
  std::vector<std::string> stages_done;  // empty when NULL or not an array of strings
  std::int64_t indexed_at = 0;
};

struct IndexPlan {
  IndexSource source;  // Unavailable: nothing to run
  std::vector<IndexStage> stages;
  std::string rationale;
  bool force = false;  // the run replaces an index the file may still have

  // The plan of an index that is up to date.
  static IndexPlan skipped();
  bool runs() const { return !std::holds_alternative<IndexSourceUnavailable>(source); }
};

struct IndexPlanner {
  // Pure. An embedding model that appears after files were indexed without one
  // (model id kNoEmbedderModel) plans only the Embed stage; one that goes away
  // changes nothing. `has_artifacts`: the file still has the products of an earlier run.
  static IndexPlan plan(IndexSource source, const IndexFingerprint& current,
                        const std::optional<IndexState>& stored, IndexReason reason, bool force,
                        bool graph_enabled, bool has_artifacts);
};

// Synchronous; one pooled connection per call.
struct IndexStateRepo {
  // Never fails: any failure reads as "never planned".
  static std::optional<IndexState> get(const db::DbPool& pool, const std::string& file_id);
  // Replaces the file's row (stages_done is replaced, not merged). Throws RagError.
  static void record(const db::DbPool& pool, const std::string& file_id, const IndexFingerprint& fp,
                     const std::vector<IndexStage>& stages);
  // A missing row is no error. Throws RagError.
  static void remove(const db::DbPool& pool, const std::string& file_id);
};

}  // namespace nolva::rag::store
