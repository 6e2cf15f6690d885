#pragma once

// Records of the vault registry and their JSON forms (keys in declaration
// order).

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::rag::vault {

enum class VaultFileStatus { Uploaded, Ingesting, Ready, Failed };

std::string_view to_string(VaultFileStatus s);
// "ingesting", "ready", "failed" map to their variants; any other text to
// Uploaded.
VaultFileStatus status_from_db(std::string_view text);

struct VaultFile {
  std::string id;
  std::string ns;  // the namespace column
  std::string display_path;
  std::string original_filename;
  std::string blob_hash;
  int64_t size_bytes = 0;
  std::optional<std::string> mime_type;
  std::string source_type;
  std::optional<std::string> upload_batch_id;
  std::optional<std::string> document_id;
  std::optional<std::string> ingest_job_id;
  VaultFileStatus status = VaultFileStatus::Uploaded;
  int64_t uploaded_at = 0;
  std::optional<boost::json::value> metadata;

  // The metadata's boolean "tabular" when present, else whether the display
  // path ends in .xlsx, .xls or .csv (any case).
  bool is_tabular() const;
  std::optional<std::string> dataset_name() const;
};

// The "vfile-<uuid>" id of a new vault file.
std::string new_vault_file_id();
// Whether the extension of `display_path`, lower-cased, is xlsx, xls or csv.
bool has_tabular_extension(std::string_view display_path);

struct VaultFolder {
  std::string ns;
  std::string path;
  int64_t created_at = 0;
};

struct VaultStatusCounts {
  uint64_t total = 0, uploaded = 0, ingesting = 0, ready = 0, failed = 0;
};

struct VaultFileChange {
  std::string vault_file_id;
  VaultFileStatus status = VaultFileStatus::Uploaded;
  std::optional<std::string> document_id;
  std::optional<std::string> ingest_job_id;
  std::string display_path;
  int64_t updated_at = 0;
};

boost::json::object to_json(const VaultFile& f);
boost::json::object to_json(const VaultFolder& f);
boost::json::object to_json(const VaultStatusCounts& c);
boost::json::object to_json(const VaultFileChange& c);

}  // namespace nolva::rag::vault
