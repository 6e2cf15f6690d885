#include "rag/vault/blob_refs.hpp"

#include "rag/vault/rag_error.hpp"

namespace nolva::rag::vault {

void release_blob_reference(const VaultRepo& repo, const BlobStore& store, std::string_view hash,
                            std::string* delete_error) {
  auto last = repo.release_blob(hash);
  if (!last) return;
  try {
    store.delete_blob(*last);
  } catch (const RagError& e) {
    if (delete_error) *delete_error = e.what();
  }
}

}  // namespace nolva::rag::vault
