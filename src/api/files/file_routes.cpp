#include "api/files/file_routes.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "api/body.hpp"
#include "api/files/local_paths.hpp"
#include "api/files/new_file.hpp"
#include "api/files/platform_routes.hpp"
#include "api/files/user_dirs.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "db/conversations.hpp"
#include "export/csv.hpp"
#include "rag/ingest/pipeline.hpp"
#include "runtime/blocking.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::api::files {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct Opened {
  fs::path path;
  std::uint64_t size = 0;
};

constexpr std::array<std::string_view, 53> kAttachmentExtensions = {
    "png",  "jpg", "jpeg", "heic", "heif", "webp", "gif",  "bmp",     "svg",  "pdf",  "doc",
    "docx", "xls", "xlsx", "csv",  "txt",  "md",   "json", "xml",     "html", "htm",  "py",
    "js",   "ts",  "jsx",  "tsx",  "java", "go",   "rs",   "rb",      "php",  "c",    "cpp",
    "h",    "hpp", "css",  "scss", "less", "yaml", "yml",  "toml",    "ini",  "conf", "cfg",
    "log",  "sh",  "bash", "zsh",  "bat",  "ps1",  "sql",  "graphql", "proto"};

constexpr std::size_t kStreamChunk = 65536;

struct RegisterFileRequest {
  std::string local_path;
  static constexpr std::string_view kRecordName = "RegisterFileRequest";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&RegisterFileRequest::local_path>("localPath").required()};
  }
};

struct SaveClipboardRequest {
  std::string data;
  std::optional<std::string> format;
  static constexpr std::string_view kRecordName = "SaveClipboardRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&SaveClipboardRequest::data>("data").required(),
                      field<&SaveClipboardRequest::format>("format")};
  }
};

struct ParseFileRequest {
  std::string file_path;
  static constexpr std::string_view kRecordName = "ParseFileRequest";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ParseFileRequest::file_path>("filePath").required()};
  }
};

struct ExportCsvRequest {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> filename;
  static constexpr std::string_view kRecordName = "ExportCsvRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ExportCsvRequest::headers>("headers").required(),
                      field<&ExportCsvRequest::rows>("rows").required(),
                      field<&ExportCsvRequest::filename>("filename")};
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string file_name_of(const fs::path& p) {
  auto name = p.filename().string();
  return util::is_valid_utf8(name) && !name.empty() ? name : "unnamed";
}

bool signed_in(const ApiState& state) { return state.auth_view().signed_in; }

boost::asio::awaitable<Reply> register_file(Call& call) {
  auto body = read_json_body<RegisterFileRequest>(call);
  if (!body) co_return body.error();
  auto op = runtime::blocking([&]() -> bj::value {
    auto info = checked_attachment(call.state, body->local_path);
    std::error_code ec;
    registered_paths().add(call.state.auth_view().account_id, fs::canonical(body->local_path, ec));
    return info;
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> serve_local(Call& call) {
  const auto sent_opt = call.request().query_param("path");
  if (!sent_opt)
    co_return text_reply(400, "Failed to deserialize query string: missing field `path`");
  const std::string sent(*sent_opt);
  auto check = runtime::blocking([&]() -> Opened {
    std::error_code ec;
    auto canonical = fs::canonical(sent, ec);
    if (ec || !fs::is_regular_file(canonical, ec))
      throw AppError::not_found(fmt::format("文件不存在: {}", sent));
    if (!is_allowed(call.state, canonical)) {
      logging::get("api::files")
          ->warn("serve_local: 拒绝 allowlist 之外的路径(LFI 防线) path={}", canonical.string());
      throw AppError::forbidden("禁止访问:该路径不在允许的应用目录内");
    }
    const auto size = fs::file_size(canonical, ec);
    if (ec) throw AppError::other(fmt::format("读取文件失败: {}", ec.message()));
    if (size > kMaxServedBytes)
      throw AppError::bad_request(
          fmt::format("文件过大: {} 字节, 上限 {} 字节", size, kMaxServedBytes));
    return Opened{std::move(canonical), size};
  });
  const auto opened = co_await std::move(check);
  auto file = std::make_shared<std::ifstream>(opened.path, std::ios::binary);
  if (!*file) throw AppError::other(fmt::format("读取文件失败: {}", std::strerror(errno)));
  const auto ext = lower(extension_of(opened.path.filename().string()));
  net::Headers headers{{"Content-Type", std::string(mime_from_ext(ext))},
                       {"Content-Disposition", "inline"},
                       {"Cache-Control", "private, max-age=3600"}};
  co_await call.exchange.begin_stream(200, std::move(headers));
  // The body never exceeds the size checked above, even when the file grows meanwhile.
  std::uint64_t left = opened.size;
  std::string chunk;
  while (left > 0) {
    auto read = runtime::blocking([&]() -> std::string {
      std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamChunk)), '\0');
      file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.resize(static_cast<std::size_t>(file->gcount()));
      return buf;
    });
    chunk = co_await std::move(read);
    if (chunk.empty()) break;  // the file shrank
    left -= chunk.size();
    co_await call.exchange.write(chunk);
  }
  co_await call.exchange.end();
  co_return Reply{};
}

boost::asio::awaitable<Reply> save_clipboard(Call& call) {
  auto body = read_json_body<SaveClipboardRequest>(call);
  if (!body) co_return body.error();
  const std::string format = body->format.value_or("png");
  // The format becomes the file's extension: letters and digits only, so that no NUL,
  // separator or dot can steer the name.
  if (format.empty() || format.size() > 16 ||
      !std::all_of(format.begin(), format.end(),
                   [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }))
    throw AppError::bad_request(fmt::format("非法的文件格式: {}", format));
  auto op = runtime::blocking([&]() -> bj::value {
    const auto account = call.state.require_account();
    const auto folder = fs::path(account.data_dir) / "attachments";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AppError::other(fmt::format("创建目录失败: {}", ec.message()));
    const auto name =
        fmt::format("clipboard_{}.{}", std::max<std::int64_t>(util::now_ms(), 0), format);
    const auto comma = body->data.find(',');
    const std::string_view payload = comma == std::string::npos
                                         ? std::string_view(body->data)
                                         : std::string_view(body->data).substr(comma + 1);
    // Strict standard form: padded, canonical, no white space (re-encoding must give
    // the payload back).
    auto bytes = util::base64_decode(payload);
    if (!bytes || util::base64_encode(*bytes) != payload)
      throw AppError::bad_request("base64 解码失败: Invalid padding or symbol");
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes->data(), static_cast<std::streamsize>(bytes->size())))
      throw AppError::other(fmt::format("写入文件失败: {}", std::strerror(errno)));
    return bj::object{{"localPath", config::path_text(folder / name)},
                      {"fileName", name},
                      {"mimeType", mime_from_ext(format)},
                      {"mediaType", "image"},
                      {"size", static_cast<std::uint64_t>(bytes->size())}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> parse_file(Call& call) {
  auto body = read_json_body<ParseFileRequest>(call);
  if (!body) co_return body.error();
  if (!signed_in(call.state)) throw AppError::unauthorized("Not authenticated");
  const std::string sent = body->file_path;
  auto op = runtime::blocking([&]() -> bj::value {
    std::error_code ec;
    if (!fs::exists(fs::status(sent, ec)) || ec)
      throw AppError::not_found(fmt::format("File not found: {}", sent));
    const auto canonical = fs::canonical(sent, ec);
    if (ec) throw AppError::bad_request(fmt::format("路径不可达: {}", ec.message()));
    if (!is_allowed(call.state, canonical))
      throw AppError::bad_request("路径不在允许范围(应用目录内或用户显式选定的文件)");
    // The checked canonical path is what gets parsed: a link swapped in after the check
    // cannot redirect the read.
    std::expected<rag::ingest::pipeline::IngestResult, std::string> result;
    try {
      result = rag::ingest::pipeline::IngestPipeline(256, 10, 50).process_file(canonical);
    } catch (const std::exception&) {
      throw AppError::other(fmt::format("文件解析器崩溃，无法处理: {}", sent));
    }
    if (!result) throw AppError::other(result.error());
    return bj::object{{"text", result->text},
                      {"pages", static_cast<std::uint64_t>(result->chunk_count)}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> remove_attached(Call& call) {
  if (!signed_in(call.state)) throw AppError::unauthorized("Not authenticated");
  const std::string conversation(call.param("conversation_id").value_or(""));
  const std::string hash(call.param("file_hash").value_or(""));
  auto op = runtime::blocking([&] {
    db::conversations::delete_attachment_message_by_hash(call.state.require_account().dbs.business,
                                                         conversation, hash);
    return 0;
  });
  co_await std::move(op);
  co_return json_reply(bj::object{{"ok", true}});
}

// A user-chosen export name must stay one entry of the export folder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string local_export_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:%Y%m%d_%H%M%S}", tm);
}

// The user's download folder, else the home folder; never the process's working folder,
// which a desktop process does not choose.
fs::path export_folder() {
  std::error_code ec;
  if (auto downloads = download_dir(); downloads && fs::is_directory(*downloads, ec))
    return *downloads;
  if (auto home = config::home_dir(); home.is_absolute() && fs::is_directory(home, ec)) return home;
  throw AppError::other("找不到下载目录或主目录,无法导出");
}

boost::asio::awaitable<Reply> export_csv(Call& call) {
  auto body = read_json_body<ExportCsvRequest>(call);
  if (!body) co_return body.error();
  if (!signed_in(call.state)) throw AppError::unauthorized("Not authenticated");
  if (body->filename && !is_plain_file_name(*body->filename))
    throw AppError::bad_request(fmt::format("非法的文件名: {}", *body->filename));
  const std::string name =
      body->filename.value_or(fmt::format("export_{}.csv", local_export_stamp()));
  auto op = runtime::blocking([&]() -> bj::value {
    const auto folder = export_folder();
    auto written =
        write_new_file(folder, name, exports::csv::CsvExporter::to_text(body->headers, body->rows));
    if (!written) {
      if (written.error().stage == NewFileError::Stage::kWrite)
        throw AppError::other(written.error().detail);
      throw AppError::other(fmt::format("Failed to create CSV file: \"{}\": {}",
                                        config::path_text(folder / name), written.error().detail));
    }
    return bj::object{{"filePath", config::path_text(*written)},
                      {"rowCount", static_cast<std::uint64_t>(body->rows.size())},
                      {"filename", config::path_text(written->filename())}};
  });
  co_return json_reply(co_await std::move(op));
}

}  // namespace

bj::object checked_attachment(const ApiState& state, const std::string& sent) {
  std::error_code ec;
  const auto status = fs::status(sent, ec);
  if (ec || !fs::exists(status)) throw AppError::not_found(fmt::format("文件不存在: {}", sent));
  if (!fs::is_regular_file(status)) throw AppError::bad_request("路径不是文件");
  const auto size = fs::file_size(sent, ec);
  if (ec) throw AppError::other(fmt::format("无法读取文件信息: {}", ec.message()));
  if (size > kMaxAttachmentBytes)
    throw AppError::bad_request(fmt::format("文件超过 {}MB 限制 (当前: {:.1f}MB)",
                                            kMaxAttachmentBytes / 1048576,
                                            static_cast<double>(size) / 1048576.0));
  const auto name = file_name_of(sent);
  const auto raw_ext = extension_of(fs::path(sent).filename().string());
  const auto ext = util::is_valid_utf8(raw_ext) ? lower(raw_ext) : std::string();
  if (!is_attachment_extension(ext))
    throw AppError::bad_request(fmt::format("不支持的文件格式: .{}", ext));
  // Only a file the user picked in a dialog for this account, or one already inside the
  // account's own folders, passes: a page cannot widen what /local serves, or send
  // arbitrary local files away, by naming paths.
  const auto canonical = fs::canonical(sent, ec);
  const auto account = state.auth_view().account_id;
  if (ec || !(is_allowed(state, canonical) || picked_paths().contains(account, canonical))) {
    logging::get("api::files")
        ->warn("attachment refused: not picked by the user path={}", sent);
    throw AppError::forbidden("禁止访问:该路径不在允许的应用目录内");
  }
  return bj::object{{"localPath", sent},
                    {"fileName", name},
                    {"mimeType", mime_from_ext(ext)},
                    {"mediaType", media_type_from_ext(ext)},
                    {"size", static_cast<std::uint64_t>(size)}};
}

std::string extension_of(const std::string& filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return filename.substr(dot + 1);
}

bool is_attachment_extension(std::string_view ext) {
  return std::find(kAttachmentExtensions.begin(), kAttachmentExtensions.end(), ext) !=
         kAttachmentExtensions.end();
}

std::string_view mime_from_ext(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes = {{
      {"md", "text/markdown; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"webp", "image/webp"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"csv", "text/csv; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"yaml", "text/plain; charset=utf-8"},
      {"yml", "text/plain; charset=utf-8"},
      {"toml", "text/plain; charset=utf-8"},
      {"ini", "text/plain; charset=utf-8"},
      {"conf", "text/plain; charset=utf-8"},
  }};
  if (ext == "cfg") return "text/plain; charset=utf-8";
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

std::string_view media_type_from_ext(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> kImage = {"png", "jpg",  "jpeg", "gif", "bmp",
                                                             "svg", "heic", "heif", "webp"};
  static constexpr std::array<std::string_view, 5> kVideo = {"mp4", "avi", "mov", "mkv", "webm"};
  static constexpr std::array<std::string_view, 5> kAudio = {"mp3", "wav", "ogg", "aac", "flac"};
  auto in = [ext](const auto& list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  if (in(kImage)) return "image";
  if (in(kVideo)) return "video";
  if (in(kAudio)) return "audio";
  return "document";
}

Router routes() {
  Router r;
  r.route("POST", "/register", register_file);
  add_platform_routes(r);
  r.route("GET", "/local", serve_local);
  r.route("POST", "/save-clipboard", save_clipboard);
  r.route("POST", "/parse", parse_file);
  r.route("DELETE", "/attached/:conversation_id/:file_hash", remove_attached);
  r.route("POST", "/export-csv", export_csv);
  return r;
}

}  // namespace nolva::api::files
