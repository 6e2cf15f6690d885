#pragma once

// The project routes under "/api/projects": projects, their notes and tasks, the
// project folder views. All data belongs to the mounted account.

#include <filesystem>
#include <string>

#include "api/router.hpp"

namespace nolva::api::projects {

Router routes();

// The signed-in account's id; 401 "Not authenticated" / "No account" otherwise.
std::string require_identity(const ApiState& state);

// The project's folder: its bound root, else "<data dir>/projects/<id>". Blocking.
std::filesystem::path project_fs_root(const ApiState& state, const std::string& project_id);

}  // namespace nolva::api::projects
