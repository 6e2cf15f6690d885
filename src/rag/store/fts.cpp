#include "rag/store/fts.hpp"

#include <algorithm>

#include "rag/store/tokenizer.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store::fts {
namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::size_t delete_where(const db::DbPool& pool, std::string_view sql, const std::string& id) {
  return with_rag_errors([&] {
    auto conn = pool.get();
    db::Transaction tx(*conn);
    auto n = conn->execute(sql, id);
    tx.commit();
    return static_cast<std::size_t>(n);
  });
}

}  // namespace

std::string heading_text(const Chunk& chunk) {
  if (chunk.heading_path) return tokenize_for_fts(*chunk.heading_path);
  std::string_view first = chunk.content;
  first = trim(first.substr(0, first.find('\n')));
  std::size_t hashes = 0;
  while (hashes < first.size() && first[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6 || hashes >= first.size() || first[hashes] != ' ') return {};
  return tokenize_for_fts(trim(first.substr(hashes + 1)));
}

std::size_t insert_chunks(const db::DbPool& pool, const std::string& file_id,
                          const std::string& doc_id, std::span<const Chunk> chunks) {
  if (chunks.empty()) return 0;
  return with_rag_errors([&] {
    auto conn = pool.get();
    db::Transaction tx(*conn);
    auto st = conn->prepare(
        "INSERT INTO kb_fts (file_id, chunk_id, doc_id, heading_path, body)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    std::size_t written = 0;
    for (const auto& c : chunks) {
      if (trim(c.content).empty()) continue;
      st.bind_all(file_id, c.id, doc_id, heading_text(c), tokenize_for_fts(c.content));
      st.run();
      st.reset();
      ++written;
    }
    tx.commit();
    return written;
  });
}

std::size_t delete_file(const db::DbPool& pool, const std::string& file_id) {
  return delete_where(pool, "DELETE FROM kb_fts WHERE file_id = ?1", file_id);
}

std::size_t delete_document(const db::DbPool& pool, const std::string& doc_id) {
  return delete_where(pool, "DELETE FROM kb_fts WHERE doc_id = ?1", doc_id);
}

std::vector<FtsHit> search(const db::DbPool& pool, std::string_view query, int64_t limit) {
  std::vector<FtsHit> hits;
  const auto expr = build_match_query(query);
  if (!expr || limit <= 0) return hits;
  with_rag_errors([&] {
    auto conn = pool.get();
    // bm25 takes one weight per column in table order, the unindexed ids
    // included: zeros for file_id, chunk_id and doc_id, then heading 2, body 1.
    auto st = conn->prepare(
        "SELECT chunk_id, file_id, doc_id, bm25(kb_fts, 0.0, 0.0, 0.0, 2.0, 1.0) AS score\n"
        "FROM kb_fts WHERE kb_fts MATCH ?1\n"
        "ORDER BY score LIMIT ?2");
    st.bind_all(*expr, limit);
    while (st.step()) {
      hits.push_back(
          FtsHit{st.column_text(0), st.column_text(1), st.column_text(2), st.column_double(3)});
    }
  });
  return hits;
}

std::vector<FtsRow> rows_with_text(const db::DbPool& pool, std::string_view content,
                                   int64_t limit) {
  constexpr std::size_t kPhraseWords = 8;
  constexpr std::size_t kLeadBytes = 512;
  // Only the text's start is segmented; the last word of a cut start may be a
  // fragment, so it is left out. A phrase that still differs from the indexed
  // words finds nothing, which callers treat as "look the slow way".
  auto terms = fts_terms(content.substr(0, kLeadBytes));
  if (content.size() > kLeadBytes && !terms.empty()) terms.pop_back();
  std::string phrase;
  for (std::size_t i = 0; i < std::min(terms.size(), kPhraseWords); ++i) {
    if (i) phrase += ' ';
    phrase += terms[i];
  }
  if (phrase.empty()) return {};
  return with_rag_errors([&] {
    std::vector<FtsRow> out;
    auto conn = pool.get();
    auto st = conn->prepare("SELECT chunk_id, doc_id FROM kb_fts WHERE kb_fts MATCH ?1 LIMIT ?2");
    st.bind_all("body : \"" + phrase + "\"", limit);
    while (st.step()) out.push_back({st.column_text(0), st.column_text(1)});
    return out;
  });
}

}  // namespace nolva::rag::store::fts
