#include "rag/vault/docs.hpp"

#include <fmt/format.h>

#include <system_error>

#include "log/logging.hpp"
#include "db/row_read.hpp"
#include "rag/vault/blob_refs.hpp"
#include "rag/vault/mime_sniff.hpp"
#include "rag/vault/path.hpp"
#include "rag/vault/rag_error.hpp"
#include "rag/vault/repo.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace nolva::rag::vault::docs {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMarkdownMime = "text/markdown";
constexpr std::string_view kVersionColumns =
    "file_id, version, content_hash, size_bytes, author, note, created_at";

auto log() { return logging::get("rag::vault::docs"); }

KbDocVersion read_version(const db::Statement& st) {
  namespace rows = db::rows;
  return {rows::text(st, 0), rows::integer(st, 1),  rows::text(st, 2),   rows::integer(st, 3),
          rows::text(st, 4), st.column_opt_text(5), rows::integer(st, 6)};
}

// Rows of `sql` mapped by `map`: an unreadable row is skipped, a failure while
// stepping ends the list with what was read.
template <class Map>
auto read_rows_lenient(db::Statement& st, Map map) {
  std::vector<decltype(map(st))> out;
  try {
    while (st.step()) {
      try {
        out.push_back(map(st));
      } catch (const db::DbError&) {
      }
    }
  } catch (const db::DbError&) {
  }
  return out;
}

// In one immediate transaction: the hashes `select` reads for the file (one
// per row, duplicates kept), then the rows `deletes` remove.
std::vector<std::string> take_hashes(const db::DbPool& pool, std::string_view select,
                                     std::initializer_list<std::string_view> deletes,
                                     std::string_view file_id) {
  return with_rag_errors([&] {
    auto c = pool.get();
    db::Transaction tx(*c);
    auto st = c->prepare(select);
    st.bind(1, file_id);
    auto hashes =
        read_rows_lenient(st, [](const db::Statement& s) { return db::rows::text(s, 0); });
    for (auto sql : deletes) c->execute(sql, file_id);
    tx.commit();
    return hashes;
  });
}

std::string size_refusal(uint64_t size) {
  return fmt::format("图片过大({:.1f} MB),单张上限 {} MB", static_cast<double>(size) / 1048576.0,
                     kImageSizeCap / 1048576);
}

void release_logged(const VaultRepo& repo, const BlobStore& store, const std::string& hash) {
  std::string err;
  release_blob_reference(repo, store, hash, &err);
  if (!err.empty()) log()->warn("kb docs: blob 物理删除失败 hash={} error={}", hash, err);
}

}  // namespace

boost::json::object to_json(const KbDocVersion& v) {
  boost::json::object o;
  o["file_id"] = v.file_id;
  o["version"] = v.version;
  o["content_hash"] = v.content_hash;
  o["size_bytes"] = v.size_bytes;
  o["author"] = v.author;
  o["note"] = v.note ? boost::json::value(*v.note) : boost::json::value(nullptr);
  o["created_at"] = v.created_at;
  return o;
}

std::optional<KbDocVersion> KbDocsRepo::get_version(std::string_view file_id,
                                                    int64_t version) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return db::rows::query_one(
        *c,
        fmt::format("SELECT {} FROM kb_doc_versions WHERE file_id = ?1 AND version = ?2",
                    kVersionColumns),
        read_version, file_id, version);
  });
}

std::vector<KbDocVersion> KbDocsRepo::list_versions(std::string_view file_id) const {
  auto c = with_rag_errors([&] { return pool_.get(); });
  auto st = with_rag_errors([&] {
    auto s = c->prepare(
        fmt::format("SELECT {} FROM kb_doc_versions WHERE file_id = ?1 ORDER BY version DESC",
                    kVersionColumns));
    s.bind(1, file_id);
    return s;
  });
  return read_rows_lenient(st, read_version);
}

int64_t KbDocsRepo::commit_version(std::string_view file_id, int64_t expected_head,
                                   std::string_view content_hash, int64_t size_bytes,
                                   std::string_view author,
                                   const std::optional<std::string>& note) const {
  return with_rag_errors([&] {
    int64_t now = util::now_ms();
    auto c = pool_.get();
    db::Transaction tx(*c);
    int64_t head = 0;
    try {
      head = c->query_scalar<int64_t>("SELECT head_version FROM kb_doc_state WHERE file_id = ?1",
                                      file_id)
                 .value_or(0);
    } catch (const db::DbError&) {
    }
    if (head != expected_head) {
      throw RagError::conflict(
          fmt::format("文档已被其他会话修改(当前 v{},此次编辑基于 v{})", head, expected_head));
    }
    int64_t version = expected_head + 1;
    c->execute(
        "INSERT INTO kb_doc_versions (file_id, version, content_hash, size_bytes, author, note, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        file_id, version, content_hash, size_bytes, author, note, now);
    c->execute(
        "INSERT INTO kb_doc_state (file_id, head_version, canonical_hash, updated_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(file_id) DO UPDATE SET "
        "head_version = excluded.head_version, canonical_hash = excluded.canonical_hash, "
        "updated_at = excluded.updated_at",
        file_id, version, content_hash, now);
    tx.commit();
    return version;
  });
}

void KbDocsRepo::publish_version(std::string_view file_id, int64_t version) const {
  with_rag_errors([&] {
    auto c = pool_.get();
    db::Transaction tx(*c);
    std::optional<std::string> hash;
    try {
      hash = c->query_scalar<std::string>(
          "SELECT content_hash FROM kb_doc_versions WHERE file_id = ?1 AND version = ?2", file_id,
          version);
    } catch (const db::DbError&) {
    }
    if (!hash) throw RagError::not_found(fmt::format("version v{} of {}", version, file_id));
    if (c->execute("UPDATE kb_doc_state SET published_version = ?1, published_hash = ?2 WHERE "
                   "file_id = ?3",
                   version, *hash, file_id) == 0) {
      throw RagError::not_found(fmt::format("doc state {}", file_id));
    }
    tx.commit();
  });
}

std::optional<KbDocState> KbDocsRepo::get_state(std::string_view file_id) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    return db::rows::query_one(
        *c,
        "SELECT file_id, head_version, canonical_hash, updated_at, published_version, "
        "published_hash FROM kb_doc_state WHERE file_id = ?1",
        [](const db::Statement& st) {
          namespace rows = db::rows;
          return KbDocState{rows::text(st, 0),    rows::integer(st, 1), rows::text(st, 2),
                            rows::integer(st, 3), rows::integer(st, 4), st.column_opt_text(5)};
        },
        file_id);
  });
}

bool KbDocsRepo::add_asset(std::string_view file_id, std::string_view blob_hash,
                           const std::optional<std::string>& filename,
                           const std::optional<std::string>& mime, int64_t size_bytes) const {
  return with_rag_errors([&] {
    auto c = pool_.get();
    db::Transaction tx(*c);
    bool added = c->execute(
                     "INSERT OR IGNORE INTO kb_doc_assets (file_id, blob_hash, filename, "
                     "mime_type, size_bytes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     file_id, blob_hash, filename, mime, size_bytes, util::now_ms()) > 0;
    tx.commit();
    return added;
  });
}

std::vector<std::string> KbDocsRepo::delete_for_file(std::string_view file_id) const {
  return take_hashes(pool_, "SELECT content_hash FROM kb_doc_versions WHERE file_id = ?1",
                     {"DELETE FROM kb_doc_versions WHERE file_id = ?1",
                      "DELETE FROM kb_doc_state WHERE file_id = ?1"},
                     file_id);
}

std::vector<std::string> KbDocsRepo::delete_assets_for_file(std::string_view file_id) const {
  return take_hashes(pool_, "SELECT blob_hash FROM kb_doc_assets WHERE file_id = ?1",
                     {"DELETE FROM kb_doc_assets WHERE file_id = ?1"}, file_id);
}

std::pair<VaultFile, int64_t> create_authored_doc(const fs::path& vault_root,
                                                  const db::DbPool& pool, std::string_view ns,
                                                  std::string_view display_path,
                                                  std::string_view file_name,
                                                  std::string_view markdown) {
  auto canonical = path::normalize_display_path(display_path);
  if (!canonical) throw RagError::invalid_input(canonical.error().text());
  BlobStore store(vault_root);
  VaultRepo repo(pool);
  KbDocsRepo docs(pool);
  BlobInfo blob = store.ingest_bytes(markdown, "md");
  const std::optional<std::string> mime{std::string(kMarkdownMime)};
  repo.upsert_blob(blob.hash, blob.rel_path, static_cast<int64_t>(blob.size_bytes), mime);

  VaultFile f;
  f.id = new_vault_file_id();
  f.ns = std::string(ns);
  f.display_path = *canonical;
  f.original_filename = std::string(file_name);
  f.blob_hash = blob.hash;
  f.size_bytes = static_cast<int64_t>(blob.size_bytes);
  f.mime_type = mime;
  f.source_type = "authored";
  f.status = VaultFileStatus::Uploaded;
  f.uploaded_at = util::now_ms();
  try {
    repo.insert_file(f);
  } catch (const RagError&) {
    release_blob_reference(repo, store, blob.hash);
    throw;
  }
  repo.upsert_blob(blob.hash, blob.rel_path, static_cast<int64_t>(blob.size_bytes), mime);
  int64_t version = docs.commit_version(f.id, 0, blob.hash, f.size_bytes, "user", std::nullopt);
  return {std::move(f), version};
}

int64_t save_doc_version(const fs::path& vault_root, const db::DbPool& pool,
                         std::string_view file_id, int64_t base_version, std::string_view markdown,
                         std::string_view author, const std::optional<std::string>& note) {
  BlobStore store(vault_root);
  VaultRepo repo(pool);
  KbDocsRepo docs(pool);
  auto file = repo.get(file_id);
  if (!file) throw RagError::not_found(fmt::format("vault file {}", file_id));
  BlobInfo blob = store.ingest_bytes(markdown, "md");
  const std::optional<std::string> mime{std::string(kMarkdownMime)};
  auto size = static_cast<int64_t>(blob.size_bytes);
  repo.upsert_blob(blob.hash, blob.rel_path, size, mime);
  int64_t version = 0;
  try {
    version = docs.commit_version(file_id, base_version, blob.hash, size, author, note);
  } catch (const RagError&) {
    release_blob_reference(repo, store, blob.hash);
    throw;
  }
  // An authored file's row follows its head; an imported file keeps its upload.
  if (file->source_type == "authored" && file->blob_hash != blob.hash) {
    repo.upsert_blob(blob.hash, blob.rel_path, size, mime);
    std::optional<std::string> replaced;
    try {
      replaced = repo.update_blob(file_id, blob.hash, size, mime);
    } catch (const RagError&) {
      release_blob_reference(repo, store, blob.hash);
      throw;
    }
    // Whatever update_blob read inside its transaction is what the row gave
    // up; with none, the row already held the new hash and our extra
    // reference is the surplus.
    release_blob_reference(repo, store, replaced ? *replaced : blob.hash);
  }
  return version;
}

std::string read_version_content(const fs::path& vault_root, const db::DbPool& pool,
                                 std::string_view file_id, int64_t version) {
  KbDocsRepo docs(pool);
  VaultRepo repo(pool);
  auto v = docs.get_version(file_id, version);
  if (!v) throw RagError::not_found(fmt::format("version v{} of {}", version, file_id));
  auto rel = repo.get_blob_rel_path(v->content_hash);
  if (!rel) throw RagError::not_found("version blob");
  BlobStore store(vault_root);
  fs::path file = store.resolve(*rel);
  try {
    return util::read_file(file);
  } catch (const std::system_error& e) {
    throw RagError::storage(fmt::format("读取版本正文失败: {}", e.code().message()));
  }
}

int64_t purge_doc_versions(const db::DbPool& pool, const BlobStore& store,
                           std::string_view file_id) {
  VaultRepo repo(pool);
  KbDocsRepo docs(pool);
  auto hashes = docs.delete_for_file(file_id);
  for (const auto& h : hashes) release_logged(repo, store, h);
  auto assets = docs.delete_assets_for_file(file_id);
  if (!assets.empty()) {
    log()->info("kb docs: 释放文档内嵌图片资产 file_id={} assets={}", file_id, assets.size());
    for (const auto& h : assets) release_logged(repo, store, h);
  }
  return static_cast<int64_t>(hashes.size());
}

std::string validate_image_ext(std::string_view file_name) {
  static constexpr std::string_view kAllowed[] = {"png", "jpg", "jpeg", "gif", "webp"};
  std::string ext;
  if (auto e = name_extension(file_name); e && !e->empty() && path::lossy_text(*e) == *e) {
    ext = std::string(*e);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  }
  for (auto a : kAllowed) {
    if (ext == a) return ext;
  }
  throw RagError::invalid_input(fmt::format("只支持插入图片({});收到的是 .{}",
                                            fmt::join(kAllowed, " / "),
                                            ext.empty() ? "(无扩展名)" : ext));
}

std::string read_asset_file_checked(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw RagError::storage(fmt::format("读取图片失败: {}", ec.message()));
  }
  if (!fs::is_regular_file(st)) throw RagError::invalid_input("选中的不是文件");
  auto size = fs::file_size(p, ec);
  if (ec) throw RagError::storage(fmt::format("读取图片失败: {}", ec.message()));
  if (size > kImageSizeCap) throw RagError::invalid_input(size_refusal(size));
  try {
    return util::read_file(p);
  } catch (const std::system_error& e) {
    throw RagError::storage(fmt::format("读取图片失败: {}", e.code().message()));
  }
}

BlobInfo validate_and_save_doc_asset(const fs::path& vault_root, const db::DbPool& pool,
                                     std::string_view file_id, std::string_view bytes,
                                     std::string_view extension,
                                     const std::optional<std::string>& file_name) {
  if (bytes.size() > kImageSizeCap) throw RagError::invalid_input(size_refusal(bytes.size()));
  auto mime = sniff_mime(bytes.substr(0, kSniffBytes));
  if (!mime || !mime->starts_with("image/")) {
    throw RagError::invalid_input("文件内容不是有效的图片(扩展名与实际格式不符)");
  }
  return save_doc_asset(vault_root, pool, file_id, bytes, extension, file_name, mime);
}

BlobInfo save_doc_asset(const fs::path& vault_root, const db::DbPool& pool,
                        std::string_view file_id, std::string_view bytes,
                        std::string_view extension, const std::optional<std::string>& file_name,
                        const std::optional<std::string>& mime) {
  BlobStore store(vault_root);
  VaultRepo repo(pool);
  KbDocsRepo docs(pool);
  if (!repo.get(file_id)) throw RagError::not_found(fmt::format("vault file {}", file_id));
  BlobInfo blob = store.ingest_bytes(bytes, extension);
  auto size = static_cast<int64_t>(blob.size_bytes);
  repo.upsert_blob(blob.hash, blob.rel_path, size, mime);
  bool added = false;
  try {
    added = docs.add_asset(file_id, blob.hash, file_name, mime, size);
  } catch (const RagError&) {
    release_blob_reference(repo, store, blob.hash);
    throw;
  }
  // The pair already held its one reference.
  if (!added) repo.release_blob(blob.hash);
  return blob;
}

}  // namespace nolva::rag::vault::docs
