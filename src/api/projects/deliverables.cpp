#include "api/projects/deliverables.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "agent/tools/task/publish.hpp"
#include "api/projects/project_routes.hpp"
#include "config/dirs.hpp"
#include "runtime/blocking.hpp"
#include "storage/deliverables_manifest.hpp"
#include "storage/project_file_store.hpp"

namespace nolva::api::projects {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pfs = storage::project_file_store;
namespace manifest = storage::deliverables_manifest;

namespace {

template <class T>
bj::value opt(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

const manifest::DeliverableManifestEntry* entry_for_file(const manifest::ManifestDoc& doc,
                                                         const std::string& file) {
  for (const auto& e : doc.entries)
    if (e.file == file) return &e;
  return nullptr;
}

bj::object version_dto(const std::string& segment, const pfs::DeliverableFileMeta& f,
                       const manifest::DeliverableManifestEntry* e) {
  bj::object o;
  o.emplace("version", f.version);
  o.emplace("rel", "deliverables/" + segment + "/" + f.file_name);
  o.emplace("name", f.file_name);
  o.emplace("ext", f.ext);
  o.emplace("sizeBytes", f.size);
  o.emplace("modifiedAt", f.modified_ms);
  o.emplace("sourceTaskId", e ? opt(e->source_task_id) : bj::value(nullptr));
  o.emplace("publishedBy", e ? opt(e->published_by) : bj::value(nullptr));
  o.emplace("publishedAt", e ? bj::value(e->published_at) : bj::value(nullptr));
  return o;
}

bj::array deliverable_items(const fs::path& folder) {
  const auto doc = manifest::read_manifest(folder);
  struct Item {
    std::int64_t newest_ms;
    bj::object dto;
  };
  std::vector<Item> items;
  for (const auto& [segment, files] : pfs::scan_deliverables_dir(folder)) {
    std::string key = segment;
    for (const auto& e : doc.entries) {
      if (e.file.starts_with(segment + "/")) {
        key = e.key;
        break;
      }
    }
    bj::array versions;
    for (const auto& f : files)
      versions.push_back(version_dto(segment, f, entry_for_file(doc, segment + "/" + f.file_name)));
    bj::object dto{{"key", key}, {"seg", segment}, {"versions", std::move(versions)}};
    items.push_back({files.front().modified_ms, std::move(dto)});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.newest_ms > b.newest_ms; });
  bj::array out;
  for (auto& item : items) out.push_back(std::move(item.dto));
  return out;
}

}  // namespace

boost::asio::awaitable<Reply> list_deliverables(Call& call) {
  require_identity(call.state);
  const std::string id(call.param("id").value_or(""));
  auto op = runtime::blocking([&]() -> bj::value {
    const auto root = project_fs_root(call.state, id);
    return bj::object{{"root", config::path_text(root)},
                      {"items", deliverable_items(root / "deliverables")}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> delete_deliverable(Call& call) {
  const auto key = call.request().query_param("key");
  if (!key) co_return text_reply(400, "Failed to deserialize query string: missing field `key`");
  std::optional<std::int64_t> version;
  if (auto v = call.request().query_param("version")) {
    version = parse_query_number<std::int64_t>(*v);
    if (!version)
      co_return text_reply(400, "Failed to deserialize query string: version: invalid digit");
  }
  require_identity(call.state);
  const std::string id(call.param("id").value_or(""));
  const std::string wanted(*key);
  auto op = runtime::blocking([&]() -> bj::value {
    const auto account = call.state.require_account();
    auto conn = account.dbs.business.get();
    const pfs::ProjectFileStore store(fs::path(account.data_dir) / "projects");
    auto removed =
        agent::tools::task::publish::delete_project_deliverable(*conn, store, id, wanted, version);
    if (!removed) throw AppError::internal(removed.error());
    return bj::object{{"ok", true}, {"filesRemoved", static_cast<std::uint64_t>(*removed)}};
  });
  co_return json_reply(co_await std::move(op));
}

}  // namespace nolva::api::projects
