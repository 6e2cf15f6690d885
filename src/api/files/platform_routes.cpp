#include "api/files/platform_routes.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fstream>

#include "api/body.hpp"
#include "api/files/file_routes.hpp"
#include "api/files/local_paths.hpp"
#include "config/dirs.hpp"
#include "platform/http.hpp"
#include "rag/vault/unicode_space.hpp"
#include "runtime/blocking.hpp"
#include "util/hash.hpp"

namespace nolva::api::files {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct UploadAttachmentRequest {
  std::string local_path;
  static constexpr std::string_view kRecordName = "UploadAttachmentRequest";
  static constexpr auto record_fields() {
    return std::tuple{
        util::json::field<&UploadAttachmentRequest::local_path>("localPath").required()};
  }
};

struct RefreshUrlRequest {
  std::optional<std::string> key;
  std::optional<std::string> url;
  static constexpr std::string_view kRecordName = "RefreshUrlRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&RefreshUrlRequest::key>("key"), field<&RefreshUrlRequest::url>("url")};
  }
};

class ClientFiles : public PlatformFiles {
 public:
  explicit ClientFiles(std::shared_ptr<const platform::http::PlatformHttpClient> c)
      : client_(std::move(c)) {}
  boost::asio::awaitable<bj::value> post(std::string path, bj::value body) override {
    co_return (co_await client_->post(std::move(path), std::move(body))).value;
  }
  boost::asio::awaitable<bj::value> get(std::string path) override {
    co_return (co_await client_->get(std::move(path))).value;
  }
  boost::asio::awaitable<void> put_external(std::string url, std::string bytes,
                                            std::string content_type) override {
    co_await client_->put_external(std::move(url), std::move(bytes), std::move(content_type));
  }
  boost::asio::awaitable<std::string> get_raw(std::string path_or_url) override {
    co_return co_await client_->get_raw(std::move(path_or_url));
  }

 private:
  std::shared_ptr<const platform::http::PlatformHttpClient> client_;
};

std::shared_ptr<PlatformFiles> require_platform() {
  auto files = platform_files_slot().get();
  if (!files) throw AppError::invalid_state("platform client unavailable");
  return files;
}

std::string string_field(const bj::value& reply, std::string_view key, std::string_view missing) {
  if (reply.is_object()) {
    auto it = reply.as_object().find(key);
    if (it != reply.as_object().end() && it->value().is_string())
      return std::string(it->value().as_string());
  }
  throw AppError::other(std::string(missing));
}

std::string download_path(std::string_view key) {
  return fmt::format("/files/{}/download?format=json", util::base64url_encode(key, false));
}

boost::asio::awaitable<Reply> upload_attachment(Call& call) {
  auto body = read_json_body<UploadAttachmentRequest>(call);
  if (!body) co_return body.error();
  // The same checks as registering, including that the user picked the file or it lies
  // in the account's folders: a page cannot send arbitrary local files to the platform.
  auto check = runtime::blocking([&] { return checked_attachment(call.state, body->local_path); });
  const auto info = co_await std::move(check);
  auto read = runtime::blocking([&]() -> std::string {
    std::ifstream in(body->local_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (!in && !in.eof())
      throw AppError::other(fmt::format("读取文件失败: {}", std::strerror(errno)));
    return bytes;
  });
  auto bytes = co_await std::move(read);
  auto platform = require_platform();
  const std::string mime(info.at("mimeType").as_string());
  bj::object presign{{"filename", info.at("fileName")},
                     {"content_type", mime},
                     {"size_bytes", info.at("size")},
                     {"purpose", "attachment"}};
  auto presigned = co_await platform->post("/files/presign-upload", std::move(presign));
  const auto put_url = string_field(presigned, "put_url", "presign 未返回 put_url");
  const auto key = string_field(presigned, "key", "presign 未返回 key");
  auto parsed = boost::urls::parse_absolute_uri(put_url);
  if (!parsed) throw AppError::bad_request(fmt::format("无效的 URL: {}", parsed.error().message()));
  const auto scheme = std::string(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    throw AppError::forbidden(fmt::format("禁止的 URL scheme: {}", scheme));
  co_await platform->put_external(put_url, std::move(bytes), mime);
  auto download = co_await platform->get(download_path(key));
  const auto get_url = string_field(download, "get_url", "download 未返回 get_url");
  co_return json_reply(bj::object{{"url", get_url},
                                  {"key", key},
                                  {"fileName", info.at("fileName")},
                                  {"mimeType", mime},
                                  {"mediaType", info.at("mediaType")},
                                  {"size", info.at("size")}});
}

boost::asio::awaitable<Reply> refresh_url(Call& call) {
  auto body = read_json_body<RefreshUrlRequest>(call);
  if (!body) co_return body.error();
  std::string key;
  if (body->key && !rag::vault::trim_ws(*body->key).empty()) {
    key = std::string(rag::vault::trim_ws(*body->key));
  } else {
    if (!body->url) throw AppError::bad_request("需提供 url 或 key");
    auto parsed = boost::urls::parse_uri_reference(*body->url);
    if (!parsed) throw AppError::bad_request("无效的 URL");
    std::string_view path = parsed->encoded_path();
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) throw AppError::bad_request("URL 中没有对象 key");
    auto pct = boost::urls::make_pct_string_view(path);
    if (!pct) throw AppError::bad_request("无效的 URL");
    key = config::path_text(fs::path(pct->decode()));
  }
  auto platform = require_platform();
  auto download = co_await platform->get(download_path(key));
  co_return json_reply(
      bj::object{{"url", string_field(download, "get_url", "download 未返回 get_url")}});
}

boost::asio::awaitable<Reply> preview_proxy(Call& call) {
  const auto url = call.request().query_param("url");
  if (!url) co_return text_reply(400, "Failed to deserialize query string: missing field `url`");
  const std::string target(*url);
  auto platform = require_platform();
  auto bytes = co_await platform->get_raw(target);
  const auto dot = target.rfind('.');
  std::string ext = dot == std::string::npos ? target : target.substr(dot + 1);
  ext = ext.substr(0, ext.find('?'));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  net::Headers headers{{"Content-Type", std::string(mime_from_ext(ext))},
                       {"Content-Disposition", "inline"},
                       {"Cache-Control", "private, max-age=3600"}};
  co_await call.exchange.respond(200, std::move(headers), std::move(bytes));
  co_return Reply{};
}

}  // namespace

std::shared_ptr<PlatformFiles> platform_files_over(
    std::shared_ptr<const platform::http::PlatformHttpClient> client) {
  return std::make_shared<ClientFiles>(std::move(client));
}

PlatformFilesSlot& platform_files_slot() {
  static PlatformFilesSlot slot;
  return slot;
}

void add_platform_routes(Router& router) {
  router.route("POST", "/upload-attachment", upload_attachment);
  router.route("POST", "/refresh-url", refresh_url);
  router.route("GET", "/preview", preview_proxy);
}

}  // namespace nolva::api::files
