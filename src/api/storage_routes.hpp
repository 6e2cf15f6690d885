#pragma once

#include <cstdint>
#include <filesystem>

#include "api/router.hpp"

namespace nolva::api::config {

// /usage, /clear-cache, /reclaim-rag, /clear-conversations, /clear-sessions, /export.
Router storage_routes();

// Size of a file plus its "-wal" and "-shm" sidecars; what cannot be stat'ed counts 0.
std::uint64_t file_size_with_sidecars(const std::filesystem::path& path);
// Sum of the file sizes below `dir`, links counted as themselves, unreadable entries 0.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);

// The folder exports are written to, inside the account's data directory. Only files
// directly inside it are ever written or removed by the storage routes.
std::filesystem::path export_folder(const std::filesystem::path& data_dir);

}  // namespace nolva::api::config
