#include "agent/tools/task/publish.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "db/projects.hpp"
#include "storage/deliverables_manifest.hpp"

namespace nolva::agent::tools::task::publish {

namespace fs = std::filesystem;
namespace pfs = storage::project_file_store;

std::expected<std::size_t, std::string> delete_project_deliverable(
    db::Connection& conn, const pfs::ProjectFileStore& store, std::string_view project_id,
    std::string_view key, std::optional<std::int64_t> version) {
  std::optional<db::projects::Project> project;
  try {
    project = db::projects::get_project(conn, project_id);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!project) return std::unexpected(fmt::format("项目 {} 不存在", project_id));
  std::optional<fs::path> bound;
  if (project->root_path) bound = fs::path(*project->root_path);
  auto removed = store.remove_deliverable_at(bound, project_id, key, version);
  if (!removed) return std::unexpected(removed.error());
  if (*removed == 0)
    return std::unexpected(fmt::format("交付物「{}」在盘上没有对应版本文件,无法删除", key));
  auto cleaned = storage::deliverables_manifest::remove_entries(
      store.deliverables_dir(bound, project_id), key, pfs::seg_of(key), version);
  if (!cleaned) {
    logging::get("agent::tools::task::publish")
        ->warn("交付物 manifest 旁注清理失败(忽略) project_id={} key={} error={}", project_id, key,
               cleaned.error());
  }
  return *removed;
}

}  // namespace nolva::agent::tools::task::publish
