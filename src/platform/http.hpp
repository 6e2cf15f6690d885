#pragma once

// The one REST client of the platform services.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "net/http_client.hpp"
#include "platform/address_guard.hpp"
#include "util/json.hpp"

namespace nolva::platform::http {

// Settings of one inner client. Plain data: there is nothing to build that could fail,
// so no request ever goes out without its time-out or redirect rule.
struct ClientSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // No proxy at all (a loopback base, and every outside URL); otherwise the
  // environment's proxy settings.
  bool direct = false;
  // Redirects are followed one by one under the guard (at most kMaxRedirects), instead
  // of by the HTTP library.
  bool guarded_redirects = false;
};

// A value type: copies share nothing mutable and may be used from several threads.
// The request operations are coroutines that run their transfer on the blocking pool.
// Every failure is thrown as an AppError.
class PlatformHttpClient {
 public:
  static constexpr int kMaxRedirects = 4;

  // `new`: every trailing "/" of the base is removed. `guard` is the product guard
  // unless a test names addresses to allow.
  explicit PlatformHttpClient(std::string_view base_url, GuardOptions guard = {});

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& node_id() const { return node_id_; }
  const ClientSettings& api_settings() const { return api_; }
  const ClientSettings& external_settings() const { return external_; }

  void set_token(std::string token) { token_ = std::move(token); }
  void set_node_id(std::optional<std::string> id) { node_id_ = std::move(id); }
  void clear_token() { token_.reset(); }

  // JSON calls: base_url + path. The reply's document keeps its repeated keys for the
  // strict readers.
  boost::asio::awaitable<util::json::Document> get(std::string path) const;
  boost::asio::awaitable<util::json::Document> post(std::string path,
                                                    boost::json::value body) const;
  boost::asio::awaitable<util::json::Document> patch(std::string path,
                                                     boost::json::value body) const;
  boost::asio::awaitable<util::json::Document> upload_file(std::string path, std::string file_name,
                                                           std::string bytes,
                                                           std::string mime_type) const;
  // Uploads to a URL outside the platform (presigned storage), behind the guard.
  boost::asio::awaitable<void> put_external(std::string url, std::string bytes,
                                            std::string content_type) const;
  // A platform path, a URL on the platform's origin (both with the bearer token), or
  // any other http(s) URL behind the guard and without the token.
  boost::asio::awaitable<std::string> get_raw(std::string path_or_url) const;

  // The blocking forms of the operations above (call them on the blocking pool).
  util::json::Document json_call(std::string_view method, const std::string& path,
                                 const std::string* body,
                                 std::string_view content_type = "application/json") const;
  std::string get_raw_blocking(const std::string& path_or_url) const;
  void put_external_blocking(const std::string& url, const std::string& bytes,
                             const std::string& content_type) const;

  bool is_platform_origin(const boost::urls::url_view& url) const;

  // The rule for failed replies.
  static AppError to_app_error(std::uint16_t status, std::string_view body);

 private:
  net::HttpRequest api_request(std::string method, std::string url) const;
  net::HttpResponse send_external(net::HttpRequest request, CheckedTarget target) const;

  std::string base_url_;
  std::optional<std::string> token_;
  std::optional<std::string> node_id_;
  ClientSettings api_;
  ClientSettings external_;
  GuardOptions guard_;
};

// A transport failure as the HTTP-request kind.
AppError transport_error(const std::exception& e);

// A multipart form body with one part named "file"; the part's Content-Type is left out
// when `mime_type` is no valid media type. Returns the body and its content type.
std::pair<std::string, std::string> multipart_file_body(std::string_view file_name,
                                                        std::string_view bytes,
                                                        std::string_view mime_type);

// Whether `text` is a media type "type/subtype" made of token characters (parameters
// after ";" allowed).
bool is_valid_media_type(std::string_view text);

}  // namespace nolva::platform::http
