#include "api/chat/vault_intake.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include "api/files/local_paths.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "rag/vault/repo.hpp"
#include "rag/vault/store.hpp"
#include "rag/vault/upload.hpp"
#include "runtime/blocking.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::api::chat {

namespace fs = std::filesystem;
using rag::vault::BlobStore;
using rag::vault::VaultRepo;

namespace {

auto log() { return logging::get("api::chat::vault_intake"); }

std::string lossy(const fs::path& p) { return config::path_text(p); }

std::optional<std::string> source_path(const AttachmentInput& a) {
  const auto key = attachment_key(a);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string today_utc() { return util::rfc3339_utc(util::now_ms()).substr(0, 10); }

// The lower-cased extension when it is made only of ASCII letters and digits.
std::optional<std::string> cas_extension(const fs::path& source) {
  auto ext = source.extension().string();
  if (ext.size() <= 1) return std::nullopt;
  ext.erase(0, 1);
  for (auto& c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
}

std::expected<std::string, std::error_code> sha256_file(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(65536, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

bool path_is_under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const auto r = fs::canonical(root, ec);
  if (ec) return false;
  const auto p = fs::canonical(path, ec);
  if (ec) return false;
  return files::is_within(p, r);
}

std::expected<fs::path, std::error_code> copy_into_cas(const fs::path& source,
                                                       const fs::path& root) {
  auto hex = sha256_file(source);
  if (!hex) return std::unexpected(hex.error());
  const auto ext = cas_extension(source);
  const auto dir = root / hex->substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  const auto dest = dir / (ext ? fmt::format("{}.{}", *hex, *ext) : *hex);
  if (fs::exists(fs::symlink_status(dest, ec))) return dest;
  const auto tmp = dir / fmt::format("{}.{}.tmp", *hex, util::uuid_v4());
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ec);
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ec);
  }
  return dest;
}

std::optional<std::string> vault_blob_abs_path(const std::optional<KnowledgeBase>& kb,
                                               const std::string& vault_file_id) {
  if (!kb) return std::nullopt;
  try {
    BlobStore store(kb->vault_root);
    VaultRepo repo(kb->rag);
    auto file = repo.get(vault_file_id);
    if (!file) return std::nullopt;
    auto rel = repo.get_blob_rel_path(file->blob_hash);
    if (!rel) return std::nullopt;
    return lossy(store.resolve(*rel));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::asio::awaitable<KbResults> resolve_vault_attachments_inplace(
    const std::optional<KnowledgeBase>& kb, std::vector<AttachmentInput>& attachments) {
  KbResults results;
  if (!kb) co_return results;
  std::optional<BlobStore> store;
  try {
    store.emplace(kb->vault_root);
  } catch (const std::exception& e) {
    log()->warn("vault attachment resolve: blob store init failed error={}", e.what());
    co_return results;
  }
  const VaultRepo repo(kb->rag);
  for (auto& a : attachments) {
    if (!a.vault_file_id) continue;
    const auto& id = *a.vault_file_id;
    struct Found {
      std::optional<rag::vault::VaultFile> file;
      std::string rel;
      std::string failure;
    };
    Found found;
    try {
      auto op = runtime::blocking([&]() -> Found {
        Found f;
        try {
          f.file = repo.get(id);
          if (!f.file) {
            f.failure = fmt::format("vault file {} not found", id);
          } else if (auto rel = repo.get_blob_rel_path(f.file->blob_hash)) {
            f.rel = *rel;
          } else {
            f.failure = "blob row missing";
          }
        } catch (const std::exception& e) {
          f.failure = e.what();
        }
        return f;
      });
      found = co_await std::move(op);
    } catch (const std::exception& e) {
      log()->warn("vault attachment resolve: lookup job failed vault_file_id={} error={}", id,
                  e.what());
      continue;
    }
    if (!found.failure.empty()) {
      log()->warn("vault attachment resolve: lookup failed vault_file_id={} error={}", id,
                  found.failure);
      auto key = attachment_key(a);
      if (key.empty()) key = id;
      results[key] = KbImportResult{id, "", std::nullopt, found.failure, std::nullopt};
      continue;
    }
    std::string abs;
    try {
      abs = lossy(store->resolve(found.rel));
    } catch (const std::exception& e) {
      log()->warn("vault attachment resolve: lookup failed vault_file_id={} error={}", id,
                  e.what());
      results[attachment_key(a).empty() ? id : attachment_key(a)] =
          KbImportResult{id, "", std::nullopt, e.what(), std::nullopt};
      continue;
    }
    const auto& file = *found.file;
    if (!a.local_path || a.local_path->empty()) a.local_path = abs;
    if (!a.file_name || a.file_name->empty()) {
      const auto slash = file.display_path.rfind('/');
      a.file_name =
          slash == std::string::npos ? file.display_path : file.display_path.substr(slash + 1);
    }
    if (!a.mime_type) a.mime_type = file.mime_type;
    if (!a.size) a.size = static_cast<std::uint64_t>(file.size_bytes);
    results[abs] =
        KbImportResult{file.id, file.display_path, std::nullopt, std::nullopt, file.document_id};
  }
  co_return results;
}

boost::asio::awaitable<KbResults> sink_chat_attachments_to_vault(
    const std::optional<KnowledgeBase>& kb, const std::vector<AttachmentInput>& attachments) {
  KbResults results;
  if (!kb) co_return results;
  const auto date = today_utc();
  for (const auto& a : attachments) {
    if (!a.add_to_kb || a.is_pasted() || a.vault_file_id) continue;
    const auto src = source_path(a);
    if (!src) continue;
    const auto& key = *src;
    std::error_code ec;
    if (!fs::is_regular_file(key, ec)) {
      results[key] = KbImportResult{"", "", std::nullopt, "源文件不存在或不可读", std::nullopt};
      continue;
    }
    auto name = fs::path(key).filename().string();
    if (name.empty() || !util::is_valid_utf8(name)) name = "unnamed";
    const auto target = fmt::format("imported/{}/{}", date, name);
    std::optional<BlobStore> store;
    try {
      store.emplace(kb->vault_root);
    } catch (const std::exception& e) {
      results[key] = KbImportResult{"", target, std::nullopt,
                                    fmt::format("blob store init: {}", e.what()), std::nullopt};
      continue;
    }
    // The uploader's own indexing hook stays unset: indexing is requested below, once
    // per file, so that its outcome can be recorded with the attachment.
    const rag::vault::VaultUploader uploader{*store, std::nullopt, VaultRepo(kb->rag),
                                             kMaxVaultImportBytes, nullptr};
    std::expected<rag::vault::UploadOutcome, std::string> outcome;
    try {
      auto op = runtime::blocking([&]() -> std::expected<rag::vault::UploadOutcome, std::string> {
        try {
          return uploader.upload_single(kb->ns, key, target);
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      });
      outcome = co_await std::move(op);
    } catch (const std::exception& e) {
      results[key] = KbImportResult{"", target, std::nullopt, fmt::format("调度失败: {}", e.what()),
                                    std::nullopt};
      continue;
    }
    if (!outcome) {
      results[key] =
          KbImportResult{"", target, std::nullopt,
                         fmt::format("vault 写入失败: {}", outcome.error()), std::nullopt};
      continue;
    }
    const rag::vault::VaultFile* file = !outcome->uploaded.empty() ? &outcome->uploaded.front()
                                        : !outcome->reused.empty() ? &outcome->reused.front()
                                                                   : nullptr;
    if (!file) {
      results[key] = KbImportResult{"", target, std::nullopt,
                                    outcome->skipped.empty()
                                        ? std::string("vault outcome 为空")
                                        : fmt::format("跳过: {}", outcome->skipped.front().reason),
                                    std::nullopt};
      continue;
    }
    if (file->status == rag::vault::VaultFileStatus::Ready || !kb->indexer) {
      // Ready: already indexed. Without an indexer the file stays stored and unindexed.
      results[key] =
          KbImportResult{file->id, target, std::nullopt, std::nullopt, file->document_id};
      continue;
    }
    auto op =
        runtime::blocking([&] { return kb->indexer->request_index(file->id, outcome->batch_id); });
    auto job = co_await std::move(op);
    if (!job) {
      log()->warn("chat addToKb: enqueue_ingest failed error={} vault_file_id={}", job.error(),
                  file->id);
      results[key] = KbImportResult{file->id, target, std::nullopt,
                                    fmt::format("入队失败: {}", job.error()), std::nullopt};
      continue;
    }
    std::optional<std::string> job_id;
    if (*job && !(*job)->empty()) job_id = **job;
    results[key] = KbImportResult{file->id, target, job_id, std::nullopt, file->document_id};
  }
  co_return results;
}

boost::asio::awaitable<void> relocate_chat_attachments_under_data_dir(
    const std::optional<KnowledgeBase>& kb, std::vector<AttachmentInput>& attachments,
    const std::string& data_dir, KbResults& results) {
  const auto root = fs::path(data_dir) / "attachments";
  for (auto& a : attachments) {
    if (a.is_pasted() || a.vault_file_id) continue;
    const auto src = source_path(a);
    if (!src) continue;
    const auto& key = *src;
    std::optional<std::string> target;
    if (auto it = results.find(key);
        it != results.end() && !it->second.error && !it->second.vault_file_id.empty()) {
      const auto id = it->second.vault_file_id;
      auto op = runtime::blocking([&] { return vault_blob_abs_path(kb, id); });
      target = co_await std::move(op);
    }
    if (!target) {
      std::error_code ec;
      if (path_is_under(key, data_dir) || !fs::is_regular_file(key, ec)) continue;
      try {
        auto op = runtime::blocking([&] { return copy_into_cas(key, root); });
        auto stored = co_await std::move(op);
        if (!stored) {
          log()->warn("relocate chat attachment: copy 失败, 保留原路径 path={} error={}", key,
                      stored.error().message());
          continue;
        }
        target = lossy(*stored);
      } catch (const std::exception& e) {
        log()->warn("relocate chat attachment: copy job failed path={} error={}", key, e.what());
        continue;
      }
    }
    if (*target == key) continue;
    a.local_path = *target;
    if (auto node = results.extract(key)) {
      node.key() = *target;
      results.insert_or_assign(*target, std::move(node.mapped()));
    }
  }
}

}  // namespace nolva::api::chat
