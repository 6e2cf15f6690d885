#include "rag/vault/repo.hpp"

#include <fmt/format.h>

#include "db/like.hpp"
#include "db/row_read.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::rag::vault {
namespace {

constexpr std::string_view kColumns =
    "id, namespace, display_path, original_filename, blob_hash, size_bytes, mime_type, "
    "source_type, upload_batch_id, document_id, ingest_job_id, status, uploaded_at, metadata";

std::string select_files(std::string_view tail) {
  return fmt::format("SELECT {} FROM rag_files {}", kColumns, tail);
}

// A metadata column that is NULL or not JSON reads as absent.
std::optional<boost::json::value> parse_metadata(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

VaultFile read_file_row(const db::Statement& st) {
  namespace rows = db::rows;
  VaultFile f;
  f.id = rows::text(st, 0);
  f.ns = rows::text(st, 1);
  f.display_path = rows::text(st, 2);
  f.original_filename = rows::text(st, 3);
  f.blob_hash = rows::text(st, 4);
  f.size_bytes = rows::integer(st, 5);
  f.mime_type = st.column_opt_text(6);
  f.source_type = rows::text(st, 7);
  f.upload_batch_id = st.column_opt_text(8);
  f.document_id = st.column_opt_text(9);
  f.ingest_job_id = st.column_opt_text(10);
  f.status = status_from_db(rows::text(st, 11));
  f.uploaded_at = rows::integer(st, 12);
  f.metadata = parse_metadata(st.column_opt_text(13));
  return f;
}

std::optional<std::string> metadata_text(const std::optional<boost::json::value>& m) {
  if (!m) return std::nullopt;
  return util::json::dump(*m);
}

// Every row that maps; a row that does not is left out.
template <class... A>
std::vector<VaultFile> read_files(db::Connection& c, const std::string& sql, const A&... args) {
  auto st = c.prepare(sql);
  st.bind_all(args...);
  std::vector<VaultFile> out;
  while (st.step()) {
    try {
      out.push_back(read_file_row(st));
    } catch (const db::DbError&) {
    }
  }
  return out;
}

// A query whose failure reads as "no row"; only a failure to prepare is an error.
template <class... A>
std::optional<VaultFile> read_one_lenient(db::Connection& c, const std::string& sql,
                                          const A&... args) {
  auto st = with_rag_errors([&] { return c.prepare(sql); });
  try {
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return read_file_row(st);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

RagError missing_file(std::string_view id) {
  return RagError::not_found(fmt::format("vault file {}", id));
}

}  // namespace

std::optional<VaultFile> VaultRepo::get(std::string_view id) const {
  auto c = with_rag_errors([&] { return pool_.get(); });
  return read_one_lenient(*c, select_files("WHERE id = ?1 LIMIT 1"), id);
}

std::optional<VaultFile> VaultRepo::find_by_path(std::string_view ns,
                                                 std::string_view display_path) const {
  auto c = with_rag_errors([&] { return pool_.get(); });
  return read_one_lenient(*c, select_files("WHERE namespace = ?1 AND display_path = ?2 LIMIT 1"),
                          ns, display_path);
}

std::optional<VaultFile> VaultRepo::find_by_job_id(std::string_view job_id) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return db::rows::query_one(*c, select_files("WHERE ingest_job_id = ?1 LIMIT 1"), read_file_row,
                               job_id);
  });
}

std::vector<VaultFile> VaultRepo::list(std::string_view ns, std::optional<std::string_view> prefix,
                                       int64_t limit) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    std::string pattern = prefix ? fmt::format("{}%", *prefix) : std::string();
    if (ns.empty()) {
      if (!prefix) {
        return read_files(*c, select_files("ORDER BY namespace, display_path LIMIT ?1"), limit);
      }
      return read_files(
          *c, select_files("WHERE display_path LIKE ?1 ORDER BY namespace, display_path LIMIT ?2"),
          pattern, limit);
    }
    if (!prefix) {
      return read_files(*c, select_files("WHERE namespace = ?1 ORDER BY display_path LIMIT ?2"), ns,
                        limit);
    }
    return read_files(
        *c,
        select_files(
            "WHERE namespace = ?1 AND display_path LIKE ?2 ORDER BY display_path LIMIT ?3"),
        ns, pattern, limit);
  });
}

std::vector<VaultFile> VaultRepo::list_for_reconcile(int64_t limit) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return read_files(*c,
                      select_files("WHERE status IN ('uploaded', 'ingesting') "
                                   "ORDER BY uploaded_at DESC LIMIT ?1"),
                      limit);
  });
}

void VaultRepo::insert_file(const VaultFile& f) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    c->execute(fmt::format("INSERT INTO rag_files ({}) VALUES "
                           "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                           kColumns),
               f.id, f.ns, f.display_path, f.original_filename, f.blob_hash, f.size_bytes,
               f.mime_type, f.source_type, f.upload_batch_id, f.document_id, f.ingest_job_id,
               to_string(f.status), f.uploaded_at, metadata_text(f.metadata));
  });
}

std::optional<std::string> VaultRepo::update_blob(std::string_view id, std::string_view hash,
                                                  int64_t size_bytes,
                                                  const std::optional<std::string>& mime) const {
  return with_rag_errors([&]() -> std::optional<std::string> {
    auto c = pool_.get();
    db::Transaction tx(*c);
    std::optional<std::string> old;
    try {
      old = c->query_scalar<std::string>("SELECT blob_hash FROM rag_files WHERE id = ?1", id);
    } catch (const db::DbError&) {
    }
    if (!old) throw missing_file(id);
    c->execute("UPDATE rag_files SET blob_hash = ?1, size_bytes = ?2, mime_type = ?3 WHERE id = ?4",
               hash, size_bytes, mime, id);
    tx.commit();
    if (*old == hash) return std::nullopt;
    return old;
  });
}

void VaultRepo::update_metadata(std::string_view id,
                                const std::optional<boost::json::value>& m) const {
  bool changed = with_rag_errors([&] {
    auto c = pool_.get();
    return c->execute("UPDATE rag_files SET metadata = ?1 WHERE id = ?2", metadata_text(m), id) > 0;
  });
  if (!changed) throw missing_file(id);
}

void VaultRepo::rename(std::string_view id, std::string_view display_path) const {
  bool changed = with_rag_errors([&] {
    auto c = pool_.get();
    return c->execute("UPDATE rag_files SET display_path = ?1 WHERE id = ?2", display_path, id) > 0;
  });
  if (!changed) throw missing_file(id);
}

void VaultRepo::set_status(std::string_view id, VaultFileStatus s) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    c->execute("UPDATE rag_files SET status = ?1 WHERE id = ?2", to_string(s), id);
  });
}

void VaultRepo::attach_ingest_job(std::string_view id, std::string_view job_id) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    c->execute("UPDATE rag_files SET ingest_job_id = ?1 WHERE id = ?2", job_id, id);
  });
}

void VaultRepo::attach_document(std::string_view id, std::string_view document_id) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    c->execute("UPDATE rag_files SET document_id = ?1, status = 'ready' WHERE id = ?2", document_id,
               id);
  });
}

void VaultRepo::reset_for_reingest(std::string_view id) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    c->execute(
        "UPDATE rag_files SET document_id = NULL, ingest_job_id = NULL, status = 'uploaded' "
        "WHERE id = ?1",
        id);
  });
}

void VaultRepo::reset_for_reingest_keep_document(std::string_view id) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    c->execute("UPDATE rag_files SET ingest_job_id = NULL, status = 'uploaded' WHERE id = ?1", id);
  });
}

std::optional<std::string> VaultRepo::remove(std::string_view id) const {
  return with_rag_errors([&]() -> std::optional<std::string> {
    auto c = pool_.get();
    db::Transaction tx(*c);
    std::optional<std::string> hash;
    try {
      hash = c->query_scalar<std::string>("SELECT blob_hash FROM rag_files WHERE id = ?1", id);
    } catch (const db::DbError&) {
    }
    if (hash) c->execute("DELETE FROM rag_files WHERE id = ?1", id);
    tx.commit();
    return hash;
  });
}

VaultStatusCounts VaultRepo::count_by_status(std::optional<std::string_view> ns) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    auto st =
        ns ? c->prepare(
                 "SELECT status, COUNT(*) FROM rag_files WHERE namespace = ?1 GROUP BY status")
           : c->prepare("SELECT status, COUNT(*) FROM rag_files GROUP BY status");
    if (ns) st.bind(1, *ns);
    VaultStatusCounts out;
    while (st.step()) {
      if (st.is_null(0)) continue;
      auto n = static_cast<uint64_t>(st.column_int64(1));
      out.total += n;
      switch (status_from_db(st.column_text(0))) {
        case VaultFileStatus::Uploaded:
          out.uploaded += n;
          break;
        case VaultFileStatus::Ingesting:
          out.ingesting += n;
          break;
        case VaultFileStatus::Ready:
          out.ready += n;
          break;
        case VaultFileStatus::Failed:
          out.failed += n;
          break;
      }
    }
    return out;
  });
}

std::vector<std::pair<std::string, int64_t>> VaultRepo::list_namespaces() const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    auto st = c->prepare(
        "SELECT namespace, COUNT(*) FROM rag_files GROUP BY namespace ORDER BY namespace");
    std::vector<std::pair<std::string, int64_t>> out;
    while (st.step()) {
      if (st.is_null(0)) continue;
      out.emplace_back(st.column_text(0), st.column_int64(1));
    }
    return out;
  });
}

bool VaultRepo::upsert_blob(std::string_view hash, std::string_view rel_path, int64_t size_bytes,
                            const std::optional<std::string>& mime) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    int64_t now = util::now_ms();
    db::Transaction tx(*c);
    int64_t count = 0;
    try {
      count = c->query_scalar<int64_t>("SELECT COUNT(*) FROM rag_blobs WHERE hash = ?1", hash)
                  .value_or(0);
    } catch (const db::DbError&) {
    }
    bool created = count == 0;
    if (created) {
      c->execute(
          "INSERT INTO rag_blobs (hash, rel_path, size_bytes, mime_type, ref_count, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
          hash, rel_path, size_bytes, mime, now);
    } else {
      c->execute("UPDATE rag_blobs SET ref_count = ref_count + 1 WHERE hash = ?1", hash);
    }
    tx.commit();
    return created;
  });
}

std::optional<std::string> VaultRepo::release_blob(std::string_view hash) const {
  return with_rag_errors([&]() -> std::optional<std::string> {
    auto c = pool_.get();
    db::Transaction tx(*c);
    const auto row = db::rows::query_one(
        *c, "SELECT rel_path, ref_count FROM rag_blobs WHERE hash = ?1",
        [](const db::Statement& st) {
          return std::pair{db::rows::text(st, 0), db::rows::integer(st, 1)};
        },
        hash);
    if (!row) {
      tx.commit();
      return std::nullopt;
    }
    if (row->second > 1) {
      c->execute("UPDATE rag_blobs SET ref_count = ref_count - 1 WHERE hash = ?1", hash);
      tx.commit();
      return std::nullopt;
    }
    c->execute("DELETE FROM rag_blobs WHERE hash = ?1", hash);
    tx.commit();
    return row->first;
  });
}

std::optional<std::string> VaultRepo::get_blob_rel_path(std::string_view hash) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return c->query_scalar<std::string>("SELECT rel_path FROM rag_blobs WHERE hash = ?1", hash);
  });
}

std::optional<int64_t> VaultRepo::blob_ref_count(std::string_view hash) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return c->query_scalar<int64_t>("SELECT ref_count FROM rag_blobs WHERE hash = ?1", hash);
  });
}

std::vector<VaultFolder> VaultRepo::list_folders(std::string_view ns) const {
  auto map = [](const db::Statement& st) {
    return VaultFolder{db::rows::text(st, 0), db::rows::text(st, 1), db::rows::integer(st, 2)};
  };
  return with_rag_errors([&] {
    auto c = pool_.get();
    if (ns.empty()) {
      return db::rows::query_all(
          *c, "SELECT namespace, path, created_at FROM vault_folders ORDER BY path", map);
    }
    return db::rows::query_all(
        *c,
        "SELECT namespace, path, created_at FROM vault_folders WHERE namespace = ?1 ORDER BY path",
        map, ns);
  });
}

bool VaultRepo::create_folder(std::string_view ns, std::string_view path) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return c->execute(
               "INSERT OR IGNORE INTO vault_folders (namespace, path, created_at) VALUES (?1, ?2, "
               "?3)",
               ns, path, util::now_ms()) > 0;
  });
}

int64_t VaultRepo::delete_folder(std::string_view path, std::optional<std::string_view> ns) const {
  std::string pattern = db::like_escape(path) + "/%";
  return with_rag_errors([&] {
    auto c = pool_.get();
    if (ns) {
      return c->execute(
          "DELETE FROM vault_folders WHERE namespace = ?3 AND (path = ?1 OR path LIKE ?2 ESCAPE "
          "'\\')",
          path, pattern, *ns);
    }
    return c->execute("DELETE FROM vault_folders WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'", path,
                      pattern);
  });
}

}  // namespace nolva::rag::vault
