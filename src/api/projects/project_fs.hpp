#pragma once

// Read-only views of a project's folder: a bounded tree listing and the head of one
// file. Neither creates the folder.

#include <boost/json/array.hpp>
#include <cstddef>
#include <filesystem>

#include "api/reply.hpp"

namespace nolva::api::projects {

inline constexpr std::size_t kMaxFsEntries = 500;
inline constexpr int kMaxFsDepth = 4;
inline constexpr std::uint64_t kMaxFsFileBytes = 262144;

// Appends the entries of `dir` (depth-first pre-order, folders first, then by name
// bytes) below `root`; sets `truncated` on meeting an entry beyond kMaxFsEntries.
// Blocking.
void walk(const std::filesystem::path& root, const std::filesystem::path& dir, int depth,
          boost::json::array& entries, bool& truncated);

boost::asio::awaitable<Reply> list_fs_files(Call& call);
boost::asio::awaitable<Reply> read_fs_file(Call& call);

}  // namespace nolva::api::projects
