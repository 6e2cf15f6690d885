#pragma once

// The project routes under "/api/projects": projects, their notes and tasks, the
// project folder views. All data belongs to the mounted account.

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.hpp"

namespace nolva::api::projects {

Router routes();

// A query value that must be a whole decimal number of type T; nothing when it is
// empty, has other characters or does not fit.
template <class T>
std::optional<T> parse_query_number(std::string_view text) {
  T n{};
  const auto* end = text.data() + text.size();
  const auto [p, err] = std::from_chars(text.data(), end, n);
  if (text.empty() || err != std::errc() || p != end) return std::nullopt;
  return n;
}

// The signed-in account's id; 401 "Not authenticated" / "No account" otherwise.
std::string require_identity(const ApiState& state);

// The project's folder: its bound root, else "<data dir>/projects/<id>". Blocking.
std::filesystem::path project_fs_root(const ApiState& state, const std::string& project_id);

}  // namespace nolva::api::projects
