#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "rag/vault/rag_error.hpp"
#include "rag/vault/repo.hpp"
#include "rag/vault/store.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::rag::vault::testing {

// A vault root and a real rag.db in a private temporary folder.
struct VaultFixture {
  nolva::testing::TempDir dir;
  std::filesystem::path root = dir / "rag_vault";
  db::DbPool pool = db::DbPool::open((dir / "rag.db").string(), db::PoolScope::Rag);
  BlobStore store{root};
  VaultRepo repo{pool};

  std::filesystem::path write(const std::string& rel, std::string_view content) const {
    auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    util::write_file_atomic(p, content);
    return p;
  }
  int64_t refs(std::string_view hash) const { return repo.blob_ref_count(hash).value_or(0); }
  bool blob_file_exists(const std::string& rel) const {
    return std::filesystem::exists(root / rel);
  }
};

// The text of the RagError `fn` throws, or "no error".
inline std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RagError& e) {
    return e.what();
  }
  return "no error";
}

inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

}  // namespace nolva::rag::vault::testing
