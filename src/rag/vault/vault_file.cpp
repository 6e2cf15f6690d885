#include "rag/vault/vault_file.hpp"

#include "rag/vault/store.hpp"
#include "util/ids.hpp"

namespace nolva::rag::vault {
namespace {

boost::json::value opt(const std::optional<std::string>& s) {
  return s ? boost::json::value(*s) : boost::json::value(nullptr);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::string_view to_string(VaultFileStatus s) {
  switch (s) {
    case VaultFileStatus::Uploaded:
      return "uploaded";
    case VaultFileStatus::Ingesting:
      return "ingesting";
    case VaultFileStatus::Ready:
      return "ready";
    case VaultFileStatus::Failed:
      return "failed";
  }
  return "uploaded";
}

VaultFileStatus status_from_db(std::string_view t) {
  if (t == "ingesting") return VaultFileStatus::Ingesting;
  if (t == "ready") return VaultFileStatus::Ready;
  if (t == "failed") return VaultFileStatus::Failed;
  return VaultFileStatus::Uploaded;
}

std::string new_vault_file_id() { return "vfile-" + util::uuid_v4(); }

bool has_tabular_extension(std::string_view display_path) {
  auto ext = name_extension(display_path);
  if (!ext) return false;
  std::string e = lower_ascii(*ext);
  return e == "xlsx" || e == "xls" || e == "csv";
}

bool VaultFile::is_tabular() const {
  if (metadata && metadata->is_object()) {
    if (const auto* t = metadata->as_object().if_contains("tabular"); t && t->is_bool()) {
      return t->as_bool();
    }
  }
  return has_tabular_extension(display_path);
}

std::optional<std::string> VaultFile::dataset_name() const {
  if (metadata && metadata->is_object()) {
    if (const auto* d = metadata->as_object().if_contains("dataset_name"); d && d->is_string()) {
      return std::string(d->as_string());
    }
  }
  return std::nullopt;
}

boost::json::object to_json(const VaultFile& f) {
  boost::json::object o;
  o["id"] = f.id;
  o["namespace"] = f.ns;
  o["display_path"] = f.display_path;
  o["original_filename"] = f.original_filename;
  o["blob_hash"] = f.blob_hash;
  o["size_bytes"] = f.size_bytes;
  o["mime_type"] = opt(f.mime_type);
  o["source_type"] = f.source_type;
  o["upload_batch_id"] = opt(f.upload_batch_id);
  o["document_id"] = opt(f.document_id);
  o["ingest_job_id"] = opt(f.ingest_job_id);
  o["status"] = to_string(f.status);
  o["uploaded_at"] = f.uploaded_at;
  if (f.metadata) o["metadata"] = *f.metadata;
  return o;
}

boost::json::object to_json(const VaultFolder& f) {
  return {{"namespace", f.ns}, {"path", f.path}, {"created_at", f.created_at}};
}

boost::json::object to_json(const VaultStatusCounts& c) {
  return {{"total", c.total},
          {"uploaded", c.uploaded},
          {"ingesting", c.ingesting},
          {"ready", c.ready},
          {"failed", c.failed}};
}

boost::json::object to_json(const VaultFileChange& c) {
  boost::json::object o;
  o["vault_file_id"] = c.vault_file_id;
  o["status"] = to_string(c.status);
  if (c.document_id) o["document_id"] = *c.document_id;
  if (c.ingest_job_id) o["ingest_job_id"] = *c.ingest_job_id;
  o["display_path"] = c.display_path;
  o["updated_at"] = c.updated_at;
  return o;
}

}  // namespace nolva::rag::vault
