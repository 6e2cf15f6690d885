#pragma once

// Publishing of task results into their project's deliverables, and their removal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "storage/project_file_store.hpp"

namespace nolva::agent::tools::task::publish {

// Removes a deliverable's version files (only `version`'s when given) from the
// project's deliverables folder, then their manifest entries; the number of files
// removed. Fails when the project is unknown or no file was there to remove; a
// manifest that cannot be cleaned is only logged, the files being gone already.
// Blocking.
std::expected<std::size_t, std::string> delete_project_deliverable(
    db::Connection& conn, const storage::project_file_store::ProjectFileStore& store,
    std::string_view project_id, std::string_view key, std::optional<std::int64_t> version);

}  // namespace nolva::agent::tools::task::publish
