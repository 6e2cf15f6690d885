#include "api/storage_routes.hpp"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <system_error>

#include "api/body.hpp"
#include "api/files/new_file.hpp"
#include "db/conversations.hpp"
#include "runtime/blocking.hpp"
#include "util/chosen_paths.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::api::config {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct ClearCacheRequest {
  std::string cache_type;
  static constexpr std::string_view kRecordName = "ClearCacheRequest";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ClearCacheRequest::cache_type>("cacheType").required()};
  }
};

struct ClearSessionsRequest {
  std::uint32_t older_than_days = 0;
  static constexpr std::string_view kRecordName = "ClearSessionsRequest";
  static constexpr auto record_fields() {
    return std::tuple{
        util::json::field<&ClearSessionsRequest::older_than_days>("olderThanDays").required()};
  }
};

struct ExportDataRequest {
  std::string data_type;
  std::string format;
  std::optional<std::string> target_path;
  static constexpr std::string_view kRecordName = "ExportDataRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ExportDataRequest::data_type>("dataType").required(),
                      field<&ExportDataRequest::format>("format").required(),
                      field<&ExportDataRequest::target_path>("targetPath")};
  }
};

// ---------------------------------------------------------------- measures

std::int64_t db_size(db::Connection& conn) {
  try {
    return conn
        .query_scalar<std::int64_t>(
            "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()")
        .value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t scalar_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    return conn.query_scalar<std::int64_t>(sql).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

void ignore_failure(db::Connection& conn, std::string_view sql) {
  try {
    conn.exec(sql);
  } catch (const std::exception&) {
  }
}

std::uint64_t saturating_sub(std::int64_t before, std::int64_t after) {
  return before > after ? static_cast<std::uint64_t>(before - after) : 0;
}

constexpr std::string_view kFileCacheSum =
    "SELECT COALESCE(SUM(LENGTH(parsed_text)), 0) FROM file_cache";
constexpr std::string_view kHtmlCacheSum =
    "SELECT COALESCE(SUM(LENGTH(raw_html_zst) + LENGTH(markdown)), 0) FROM html_cache_entries";
constexpr std::string_view kRecordingsSum =
    "SELECT COALESCE(SUM(COALESCE(compressed_size_bytes, LENGTH(events_zst), 0)), 0) FROM "
    "recordings";

// The export files recorded in export_history; throws when the query cannot be prepared.
std::vector<std::string> recorded_exports(db::Connection& conn) {
  auto st = conn.prepare("SELECT file_path FROM export_history");
  std::vector<std::string> paths;
  while (st.step()) {
    if (auto p = st.column_opt_text(0)) paths.push_back(std::move(*p));
  }
  return paths;
}

// A recorded path, only when it is a regular file directly inside the export folder once
// links and ".." are resolved. Rows of export_history are data, not trusted paths.
std::optional<fs::path> owned_export(const fs::path& folder, const std::string& recorded) {
  std::error_code ec;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(recorded, ec);
  if (ec || file.parent_path() != canonical_folder) return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return std::nullopt;
  return file;
}

std::uint64_t export_bytes(const std::vector<std::string>& recorded) {
  std::uint64_t total = 0;
  for (const auto& p : recorded) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (!ec) total += size;
  }
  return total;
}

// Removes the recorded exports that the folder owns; returns their total size.
std::uint64_t remove_exports(const fs::path& folder, const std::vector<std::string>& recorded) {
  std::uint64_t freed = 0;
  for (const auto& p : recorded) {
    auto file = owned_export(folder, p);
    if (!file) continue;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (fs::remove(*file, ec) && !ec) freed += size;
  }
  return freed;
}

// ---------------------------------------------------------------- usage

struct DbFile {
  std::string_view name, label, file;
};
constexpr std::array<DbFile, 4> kDbFiles = {{{"business", "业务数据", "nolvaai.db"},
                                             {"rag", "知识库", "rag.db"},
                                             {"queue", "任务队列", "queue.db"},
                                             {"site_map", "站点地图", "site_map.db"}}};

bj::object usage_report(const AccountHandles& account) {
  const fs::path dir = account.data_dir;
  std::int64_t reclaimable = 0;
  {
    auto rag = account.dbs.rag.get();
    reclaimable =
        scalar_or_zero(*rag, "PRAGMA freelist_count") * scalar_or_zero(*rag, "PRAGMA page_size");
  }
  std::int64_t file_cache = 0, html_cache = 0, recordings = 0;
  std::vector<std::string> exports;
  {
    auto biz = account.dbs.business.get();
    file_cache = scalar_or_zero(*biz, kFileCacheSum);
    html_cache = scalar_or_zero(*biz, kHtmlCacheSum);
    recordings = scalar_or_zero(*biz, kRecordingsSum);
    try {
      exports = recorded_exports(*biz);
    } catch (const std::exception& e) {
      throw AppError::database(e.what());
    }
  }
  bj::array databases;
  std::uint64_t database_bytes = 0;
  for (const auto& f : kDbFiles) {
    const auto bytes = file_size_with_sidecars(dir / f.file);
    database_bytes += bytes;
    bj::object o{{"name", f.name}, {"label", f.label}, {"file", f.file}, {"bytes", bytes}};
    if (f.name == "rag") o.emplace("reclaimableBytes", reclaimable);
    databases.push_back(std::move(o));
  }
  const auto export_total = export_bytes(exports);
  const auto media = dir_size_recursive(dir / "dataset_media");
  const auto vault = dir_size_recursive(dir / "rag_vault");
  bj::object out;
  out.emplace("dataDirectory", dir.string());
  out.emplace("databases", std::move(databases));
  out.emplace("databaseBytes", database_bytes);
  out.emplace("fileCacheBytes", file_cache);
  out.emplace("htmlCacheBytes", html_cache);
  out.emplace("recordingsBytes", recordings);
  out.emplace("exportBytes", export_total);
  out.emplace("datasetMediaBytes", media);
  out.emplace("ragVaultBytes", vault);
  out.emplace("totalBytes", database_bytes + export_total + media + vault);
  return out;
}

// ---------------------------------------------------------------- clearing

std::uint64_t clear_dataset_media(const AccountHandles& account) {
  const fs::path folder = fs::path(account.data_dir) / "dataset_media";
  std::uint64_t freed = 0;
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    freed = dir_size_recursive(folder);
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
  }
  auto dataset = account.dbs.dataset.get();
  ignore_failure(*dataset, "DELETE FROM dataset_media");
  return freed;
}

std::uint64_t clear_site_map(const AccountHandles& account) {
  auto conn = account.dbs.site_map.get();
  const auto before = db_size(*conn);
  for (const char* table :
       {"site_map_dispatch_visits", "site_map_websockets", "site_map_api_endpoints",
        "site_map_nav_edges", "site_map_templates", "site_maps", "site_notes"}) {
    ignore_failure(*conn, std::string("DELETE FROM ") + table);
  }
  ignore_failure(*conn, "VACUUM");
  return saturating_sub(before, db_size(*conn));
}

// One business-database cache: its size, then the delete (whose failure ends the
// request), then a VACUUM whose failure is ignored.
std::uint64_t clear_business_cache(const AccountHandles& account, std::string_view sum_sql,
                                   std::string_view delete_sql) {
  auto conn = account.dbs.business.get();
  const auto freed = scalar_or_zero(*conn, sum_sql);
  try {
    conn->exec(delete_sql);
  } catch (const std::exception& e) {
    throw AppError::database(e.what());
  }
  ignore_failure(*conn, "VACUUM");
  return static_cast<std::uint64_t>(std::max<std::int64_t>(freed, 0));
}

std::uint64_t clear_all(const AccountHandles& account) {
  std::uint64_t freed = 0;
  {
    auto biz = account.dbs.business.get();
    const auto before = db_size(*biz);
    std::vector<std::string> exports;
    try {
      exports = recorded_exports(*biz);
    } catch (const std::exception&) {
    }
    for (const char* table :
         {"file_cache", "html_cache_entries", "recordings", "conversation_messages",
          "conversations", "customer_notes", "export_history", "unhandled_dispatches",
          "sub_agent_logs", "approval_requests", "dispatch_results"}) {
      ignore_failure(*biz, std::string("DELETE FROM ") + table);
    }
    remove_exports(export_folder(account.data_dir), exports);
    ignore_failure(*biz, "VACUUM");
    freed += saturating_sub(before, db_size(*biz));
  }
  {
    auto queue = account.dbs.queue.get();
    const auto before = db_size(*queue);
    for (const char* table :
         {"dispatch_events", "agent_schedules", "inbox_items", "event_catalog",
          "agent_subscriptions", "sink_dlq", "aggregator_state", "js_pipeline_runs"}) {
      ignore_failure(*queue, std::string("DELETE FROM ") + table);
    }
    ignore_failure(*queue, "VACUUM");
    freed += saturating_sub(before, db_size(*queue));
  }
  freed += clear_site_map(account);
  freed += clear_dataset_media(account);
  return freed;
}

std::uint64_t clear_cache_of(const AccountHandles& account, const std::string& type) {
  if (type == "file") return clear_business_cache(account, kFileCacheSum, "DELETE FROM file_cache");
  if (type == "html") {
    return clear_business_cache(account, kHtmlCacheSum, "DELETE FROM html_cache_entries");
  }
  if (type == "recordings") {
    return clear_business_cache(account, kRecordingsSum, "DELETE FROM recordings");
  }
  if (type == "exports") {
    auto biz = account.dbs.business.get();
    std::vector<std::string> exports;
    try {
      exports = recorded_exports(*biz);
    } catch (const std::exception&) {
      return 0;
    }
    const auto freed = remove_exports(export_folder(account.data_dir), exports);
    try {
      biz->exec("DELETE FROM export_history");
    } catch (const std::exception& e) {
      throw AppError::database(e.what());
    }
    return freed;
  }
  if (type == "dispatch_events") {
    auto queue = account.dbs.queue.get();
    const auto before = db_size(*queue);
    try {
      queue->exec("DELETE FROM dispatch_events");
    } catch (const std::exception& e) {
      throw AppError::database(e.what());
    }
    ignore_failure(*queue, "VACUUM");
    return saturating_sub(before, db_size(*queue));
  }
  if (type == "site_map") return clear_site_map(account);
  if (type == "dataset_media") return clear_dataset_media(account);
  if (type == "all") return clear_all(account);
  throw AppError::bad_request("Unsupported cache type: " + type);
}

// ---------------------------------------------------------------- export

// RFC 3339 in UTC with "+00:00", milliseconds only when not zero; empty when out of range.
std::string export_time(std::int64_t ms) {
  const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const std::int64_t frac = ms - secs * 1000;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    return {};
  }
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    out += f;
  }
  return out + "+00:00";
}

std::string local_rfc3339_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string out = buf;  // "+0800" -> "+08:00"
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

struct ExportedConversation {
  db::conversations::ConversationRecord conversation;
  std::vector<db::conversations::MessageRecord> messages;  // rows of kind "message" only
};

std::vector<ExportedConversation> collect_sessions(const AccountHandles& account,
                                                   const std::string& identity) {
  std::vector<ExportedConversation> out;
  for (auto& c : db::conversations::list_ai_chats(account.dbs.business, identity, 1'000'000, 0)) {
    ExportedConversation e{std::move(c), {}};
    for (auto& m : db::conversations::load_active_messages(account.dbs.business,
                                                           e.conversation.conversation_id)) {
      if (m.kind == "message") e.messages.push_back(std::move(m));
    }
    out.push_back(std::move(e));
  }
  return out;
}

bj::array sessions_json(const std::vector<ExportedConversation>& sessions) {
  bj::array out;
  for (const auto& s : sessions) {
    bj::array messages;
    for (const auto& m : s.messages) {
      messages.push_back(bj::object{{"role", m.role.value_or("")},
                                    {"content", m.content.value_or("")},
                                    {"created_at", export_time(m.created_at)}});
    }
    bj::object o;
    o.emplace("id", s.conversation.conversation_id);
    o.emplace("title", s.conversation.title ? bj::value(*s.conversation.title) : nullptr);
    o.emplace("created_at", export_time(s.conversation.created_at));
    o.emplace("updated_at", export_time(s.conversation.updated_at));
    o.emplace("messages", std::move(messages));
    out.push_back(std::move(o));
  }
  return out;
}

void csv_field(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void csv_row(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const auto f : fields) {
    if (!first) out += ',';
    first = false;
    csv_field(out, f);
  }
  out += "\r\n";
}

std::pair<std::string, std::size_t> sessions_csv(
    const std::vector<ExportedConversation>& sessions) {
  std::string out = "\xEF\xBB\xBF";
  csv_row(out,
          {"conversation_id", "title", "conversation_created", "role", "content", "message_time"});
  std::size_t rows = 0;
  for (const auto& s : sessions) {
    const std::string title = s.conversation.title.value_or("");
    const std::string created = export_time(s.conversation.created_at);
    if (s.messages.empty()) {
      csv_row(out, {s.conversation.conversation_id, title, created, "", "", ""});
      ++rows;
    }
    for (const auto& m : s.messages) {
      csv_row(out, {s.conversation.conversation_id, title, created, m.role.value_or(""),
                    m.content.value_or(""), export_time(m.created_at)});
      ++rows;
    }
  }
  return {std::move(out), rows};
}

// Creates a new file under a name of ours in the export folder and writes `content`;
// an existing file is never replaced (a clash takes the next numbered name).
fs::path write_new_export(const fs::path& folder, const std::string& stem,
                          const std::string& extension, std::string_view content) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto written = files::write_new_file(folder, stem + "." + extension, content);
  if (written) return *written;
  switch (written.error().stage) {
    case files::NewFileError::Stage::kWrite:
      throw AppError::other("Failed to write export file: " + written.error().detail);
    case files::NewFileError::Stage::kNamesExhausted:
      throw AppError::other("Failed to create export file: too many exports with this name");
    case files::NewFileError::Stage::kCreate:
      break;
  }
  throw AppError::other("Failed to create export file: " + written.error().detail);
}

std::string local_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

bool is_session_type(const std::string& t) { return t == "sessions" || t == "conversations"; }

// ---------------------------------------------------------------- handlers

boost::asio::awaitable<Reply> get_storage_usage(Call& call) {
  const auto account = call.state.require_account();
  auto report = co_await runtime::blocking([&] { return usage_report(account); });
  co_return json_reply(report);
}

boost::asio::awaitable<Reply> clear_cache(Call& call) {
  auto request = read_json_body<ClearCacheRequest>(call);
  if (!request) co_return request.error();
  const auto account = call.state.require_account();
  const auto freed =
      co_await runtime::blocking([&] { return clear_cache_of(account, request->cache_type); });
  co_return json_reply(bj::object{{"freedBytes", freed}});
}

boost::asio::awaitable<Reply> reclaim_rag_space(Call& call) {
  const auto account = call.state.require_account();
  const fs::path rag = fs::path(account.data_dir) / "rag.db";
  const auto before = file_size_with_sidecars(rag);
  co_await runtime::blocking([&] {
    auto conn = account.dbs.rag.get();
    try {
      conn->exec("VACUUM");
    } catch (const db::DbError& e) {
      throw AppError::database(e.what());
    }
  });
  const auto after = file_size_with_sidecars(rag);
  co_return json_reply(bj::object{{"beforeBytes", before},
                                  {"afterBytes", after},
                                  {"freedBytes", before > after ? before - after : 0}});
}

boost::asio::awaitable<Reply> clear_sessions(Call& call) {
  auto request = read_json_body<ClearSessionsRequest>(call);
  if (!request) co_return request.error();
  const auto account = call.state.require_account();
  const std::int64_t days = request->older_than_days;
  const auto count = co_await runtime::blocking([&] {
    std::int64_t n = 0;
    try {
      n = db::conversations::count_chats_older_than_days(account.dbs.business, days);
    } catch (const std::exception&) {
    }
    try {
      db::conversations::delete_chats_older_than_days(account.dbs.business, days);
    } catch (const std::exception& e) {
      throw AppError::database(e.what());
    }
    return n;
  });
  co_return json_reply(bj::object{{"count", count}});
}

boost::asio::awaitable<Reply> export_data(Call& call) {
  auto request = read_json_body<ExportDataRequest>(call);
  if (!request) co_return request.error();
  const auto& r = *request;
  if (r.format != "csv" && r.format != "json") {
    throw AppError::bad_request("Unsupported format: " + r.format);
  }
  if (r.format == "csv" && r.data_type == "all") {
    throw AppError::bad_request("导出全部数据仅支持 JSON 格式");
  }
  if (r.data_type != "all" && !is_session_type(r.data_type)) {
    throw AppError::bad_request("Unsupported data type: " + r.data_type);
  }
  // A target is written only when the user picked exactly that file in the shell's save
  // dialog; otherwise the export gets a fresh name in the export folder.
  std::optional<fs::path> target;
  if (r.target_path && !util::trim_chars(*r.target_path, " \t\r\n").empty()) {
    if (!util::save_dialog_choices().take(fs::path(*r.target_path))) {
      throw AppError::bad_request("targetPath was not chosen in the save dialog");
    }
    target = fs::path(*r.target_path);
  }
  const auto account = call.state.require_account();
  const std::string identity = call.state.auth_view().account_id;
  const auto path = co_await runtime::blocking([&] {
    const auto sessions = collect_sessions(account, identity);
    std::string content;
    std::size_t count = sessions.size();
    if (r.format == "csv") {
      std::tie(content, count) = sessions_csv(sessions);
    } else if (r.data_type == "all") {
      bj::object all{{"exported_at", local_rfc3339_now()},
                     {"identity_id", identity},
                     {"sessions", sessions_json(sessions)}};
      util::json::dump_pretty_to(content, all);
    } else {
      util::json::dump_pretty_to(content, sessions_json(sessions));
    }
    fs::path file;
    if (target) {
      // The dialog asked the user before replacing a file; the atomic write replaces a
      // link at that name instead of writing through it.
      util::write_file_atomic(*target, content);
      file = *target;
    } else {
      file = write_new_export(export_folder(account.data_dir),
                              "nolvaai_" + r.data_type + "_" + local_stamp(), r.format, content);
    }
    try {
      account.dbs.business.get()->execute(
          "INSERT INTO export_history (identity_id, export_type, filename, file_path, row_count) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          identity, r.data_type, file.filename().string(), file.string(),
          static_cast<std::int64_t>(count));
    } catch (const std::exception&) {
      // The file is written; a missing history row only hides it from the usage report.
    }
    return file.string();
  });
  co_return json_reply(bj::object{{"filePath", path}});
}

}  // namespace

std::uint64_t file_size_with_sidecars(const fs::path& path) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(path.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

std::uint64_t dir_size_recursive(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_regular_file(status)) {
      const auto size = it->file_size(sec);
      if (!sec) total += size;
    } else if (fs::is_symlink(status)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

fs::path export_folder(const fs::path& data_dir) { return data_dir / "exports"; }

Router storage_routes() {
  Router r;
  r.route("GET", "/usage", get_storage_usage);
  r.route("POST", "/clear-cache", clear_cache);
  r.route("POST", "/reclaim-rag", reclaim_rag_space);
  r.route("POST", "/clear-conversations", clear_sessions);
  r.route("POST", "/clear-sessions", clear_sessions);
  r.route("POST", "/export", export_data);
  return r;
}

}  // namespace nolva::api::config
