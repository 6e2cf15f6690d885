#pragma once

// A chat message's attachments: the record the front-end sends, the outcome of
// bringing one into the vault, the limits a turn enforces, and the texts written
// about attachments for the model and for the stored user message.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace nolva::api::chat {

struct AttachmentInput {
  std::optional<std::string> local_path;
  std::optional<std::string> url;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::string media_type;  // "image", "document", "video", "audio" or "pasted"
  std::optional<std::uint64_t> size;
  std::optional<std::string> text;
  std::optional<std::string> preview;
  std::optional<std::string> data_url;
  bool add_to_kb = false;
  std::optional<std::string> vault_file_id;

  bool is_pasted() const { return media_type == "pasted"; }
};

// From the "chat.send" form (camelCase keys; other keys ignored). Throws AppError
// (bad request) when `mediaType` is missing or a field has the wrong type.
AttachmentInput attachment_from_json(const boost::json::value& v);
// All present fields, in declaration order, with the same keys.
boost::json::object attachment_to_json(const AttachmentInput& a);

struct KbImportResult {
  std::string vault_file_id;
  std::string display_path;
  std::optional<std::string> ingest_job_id;
  std::optional<std::string> error;
  std::optional<std::string> document_id;
};

// Keyed by the attachment key or by the absolute blob path of a resolved vault file.
using KbResults = std::map<std::string, KbImportResult>;

inline constexpr std::size_t kMaxFileAttachments = 10;
inline constexpr std::uint64_t kMaxAttachmentSize = 52428800;

// `localPath` trimmed when present, else `url` trimmed, else empty.
std::string attachment_key(const AttachmentInput& a);

// At most 10 file attachments; none without a vault reference above 50 MiB.
void check_attachments(const std::vector<AttachmentInput>& attachments);

struct Annotations {
  std::vector<std::string> annotations;
  std::vector<std::string> names;
};
Annotations annotate(const std::vector<AttachmentInput>& attachments, const KbResults& results);

// The text stored as the user message: the message, then the list of file names.
std::string stored_user_text(std::string_view message, const std::vector<std::string>& names);

// The attachment list kept with the stored user message (compact JSON).
std::optional<std::string> stored_attachments_json(const std::vector<AttachmentInput>& attachments,
                                                   const KbResults& results);

// The run's `attachments` metadata.
boost::json::array run_descriptors(const std::vector<AttachmentInput>& attachments,
                                   const KbResults& results);

// The run's `attachment_annotations` metadata: the annotations and the processing hint.
boost::json::array run_annotations(const std::vector<std::string>& annotations);

// A stored attachment list restated as one line per attachment, for rebuilt history.
std::optional<std::string> rebuild_history_attachment_annotations(
    const std::optional<std::string>& attachments_json);

// "{:.1} MB" / "{:.1} KB" / "{} B"; empty without a size.
std::string size_text(std::optional<std::uint64_t> size);

}  // namespace nolva::api::chat
