#pragma once

// Content-addressed blob store: every content is kept once, under the vault
// root at blobs/XX/HASH[.EXT], named by its lower-case SHA-256 digest (XX its
// first two digits).
//
// Publication is atomic: a blob appears under its final name only by rename,
// written and synced in full, so a reader that finds the name reads whole
// content. An existing blob file is never rewritten. The store keeps no state
// besides the root and takes no lock; concurrent writers of one content stage
// under names of their own. All calls block on file I/O; run them on the
// blocking pool. Failures are RagError of the I/O kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::rag::vault {

struct BlobInfo {
  std::string hash;      // 64 lower-case hex digits
  std::string rel_path;  // "blobs/XX/HASH[.ext]", relative to the vault root
  uint64_t size_bytes = 0;
  std::optional<std::string> mime_type;
};

class BlobStore {
 public:
  // Creates <root>/blobs with any missing parents.
  explicit BlobStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Stores a file's content; the extension comes from `name_hint` (the
  // uploaded file's own name), the MIME type from sniffing only.
  BlobInfo ingest_file(const std::filesystem::path& source, std::string_view name_hint) const;
  // Stores bytes; `extension_hint` is the extension without a dot, may be
  // empty. Unsniffable bytes with an accepted extension get a type mapped from
  // the extension.
  BlobInfo ingest_bytes(std::string_view bytes, std::string_view extension_hint) const;
  // Removes a blob file; a missing file is success, so a cascade can repeat.
  void delete_blob(std::string_view rel_path) const;

  // The absolute path of a registered relative path. Refuses (invalid input)
  // any path that is not of the blob layout, so a stored or supplied path can
  // never reach outside the blobs folder.
  std::filesystem::path resolve(std::string_view rel_path) const;

 private:
  std::filesystem::path root_;
};

// The extension rule: the text after the last dot when it is non-empty ASCII
// letters and digits, lower-cased; otherwise nothing.
std::optional<std::string> blob_extension(std::string_view extension);
// The extension part of a file name (after its last dot; none for a name
// without one or a dot-file name such as ".env").
std::optional<std::string_view> name_extension(std::string_view file_name);

}  // namespace nolva::rag::vault
