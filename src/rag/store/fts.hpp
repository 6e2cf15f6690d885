#pragma once

// The keyword index (FTS5 table kb_fts): one row per chunk with its segmented
// heading and body. The rows are derived data; the chunk text itself lives in
// rag_kv, so the table can always be rebuilt from it.
//
// Synchronous; each call takes its own pooled connection. Writers run in one
// IMMEDIATE transaction and write all or nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "rag/store/records.hpp"

namespace nolva::rag::store::fts {

struct FtsHit {
  std::string chunk_id;
  std::string file_id;
  std::string doc_id;
  double score = 0;  // bm25: smaller is better, negative for matching rows
};

// Writes the chunks with non-blank content; returns the rows written.
std::size_t insert_chunks(const db::DbPool& pool, const std::string& file_id,
                          const std::string& doc_id, std::span<const Chunk> chunks);
std::size_t delete_file(const db::DbPool& pool, const std::string& file_id);
std::size_t delete_document(const db::DbPool& pool, const std::string& doc_id);
// At most `limit` hits, best first. The heading counts twice the body.
std::vector<FtsHit> search(const db::DbPool& pool, std::string_view query, int64_t limit);

struct FtsRow {
  std::string chunk_id;
  std::string doc_id;
};
// The rows whose body holds the leading words of `content` as a phrase (at
// most `limit`): through the index, every row a chunk of this exact text has.
// Rows written under an older tokenizer may be missed.
std::vector<FtsRow> rows_with_text(const db::DbPool& pool, std::string_view content, int64_t limit);

// The heading text indexed for a chunk: its heading path, else a Markdown
// heading ("## Setup") on its first line, else empty. Segmented.
std::string heading_text(const Chunk& chunk);

}  // namespace nolva::rag::store::fts
