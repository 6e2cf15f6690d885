#pragma once

#include <string>
#include <string_view>

#include "rag/vault/repo.hpp"
#include "rag/vault/store.hpp"

namespace nolva::rag::vault {

// Gives one reference on `hash` back and deletes the blob file when that was
// the last one. A failing file delete never fails the caller: its text goes to
// `delete_error` when given. A failing release throws.
void release_blob_reference(const VaultRepo& repo, const BlobStore& store, std::string_view hash,
                            std::string* delete_error = nullptr);

}  // namespace nolva::rag::vault
