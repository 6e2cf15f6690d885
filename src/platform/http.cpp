#include "platform/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <map>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/blocking.hpp"
#include "util/ids.hpp"

namespace nolva::platform::http {

namespace bj = boost::json;

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of a URL as a comparable text: "n:" name (lower case), "4:"/"6:" address.
std::optional<std::string> host_key(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      if (u.encoded_host().empty()) return std::nullopt;
      return "n:" + lower(u.host());
    case boost::urls::host_type::ipv4:
      return "4:" + u.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return "6:" + u.host_ipv6_address().to_string();
    default:
      return std::nullopt;
  }
}

util::json::Document parse_success(const net::HttpResponse& response) {
  auto doc = util::json::parse(response.body);
  if (!doc) {
    throw AppError::http_request("error decoding response body: " + doc.error().text());
  }
  return std::move(*doc);
}

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

}  // namespace

AppError transport_error(const std::exception& e) { return AppError::http_request(e.what()); }

bool is_valid_media_type(std::string_view text) {
  const auto semi = text.find(';');
  const std::string_view essence = text.substr(0, semi);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto sub = essence.substr(slash + 1);
  auto all_token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), token_char);
  };
  return all_token(type) && all_token(sub);
}

std::pair<std::string, std::string> multipart_file_body(std::string_view file_name,
                                                        std::string_view bytes,
                                                        std::string_view mime_type) {
  const std::string boundary = "nolva-" + util::uuid_v4();
  std::string quoted;
  for (char c : file_name) {
    // Quotes and line breaks would end the header early.
    if (c == '"') {
      quoted += "%22";
    } else if (c == '\r' || c == '\n') {
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  std::string body =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n",
                  boundary, quoted);
  if (is_valid_media_type(mime_type)) body += fmt::format("Content-Type: {}\r\n", mime_type);
  body += "\r\n";
  body.append(bytes);
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

PlatformHttpClient::PlatformHttpClient(std::string_view base_url, GuardOptions guard)
    : guard_(std::move(guard)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  api_.direct = net::is_loopback_url(base_url_);
  external_.guarded_redirects = true;
  // A proxy would resolve the checked host name again, out of the guard's sight: outside
  // URLs go direct so that the connection reaches the address that was checked.
  external_.direct = true;
}

net::HttpRequest PlatformHttpClient::api_request(std::string method, std::string url) const {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = api_.timeout;
  request.connect_timeout = std::min(api_.timeout, request.connect_timeout);
  request.direct = api_.direct;
  if (token_) request.headers.emplace_back("Authorization", "Bearer " + *token_);
  return request;
}

util::json::Document PlatformHttpClient::json_call(std::string_view method, const std::string& path,
                                                   const std::string* body,
                                                   std::string_view content_type) const {
  auto request = api_request(std::string(method), base_url_ + path);
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", std::string(content_type));
    request.body = *body;
  }
  net::HttpResponse response;
  try {
    response = net::perform(request);
  } catch (const net::HttpError& e) {
    throw transport_error(e);
  }
  if (response.status < 200 || response.status > 299) {
    throw to_app_error(static_cast<std::uint16_t>(response.status), response.body);
  }
  return parse_success(response);
}

boost::asio::awaitable<util::json::Document> PlatformHttpClient::get(std::string path) const {
  co_return co_await runtime::blocking([&] { return json_call("GET", path, nullptr); });
}

boost::asio::awaitable<util::json::Document> PlatformHttpClient::post(std::string path,
                                                                      bj::value body) const {
  const std::string text = util::json::dump(body);
  co_return co_await runtime::blocking([&] { return json_call("POST", path, &text); });
}

boost::asio::awaitable<util::json::Document> PlatformHttpClient::patch(std::string path,
                                                                       bj::value body) const {
  const std::string text = util::json::dump(body);
  co_return co_await runtime::blocking([&] { return json_call("PATCH", path, &text); });
}

boost::asio::awaitable<util::json::Document> PlatformHttpClient::upload_file(
    std::string path, std::string file_name, std::string bytes, std::string mime_type) const {
  const auto [body, type] = multipart_file_body(file_name, bytes, mime_type);
  co_return co_await runtime::blocking([&] { return json_call("POST", path, &body, type); });
}

boost::asio::awaitable<void> PlatformHttpClient::put_external(std::string url, std::string bytes,
                                                              std::string content_type) const {
  co_await runtime::blocking([&] { put_external_blocking(url, bytes, content_type); });
}

boost::asio::awaitable<std::string> PlatformHttpClient::get_raw(std::string path_or_url) const {
  co_return co_await runtime::blocking([&] { return get_raw_blocking(path_or_url); });
}

net::HttpResponse PlatformHttpClient::send_external(net::HttpRequest request,
                                                    CheckedTarget target) const {
  request.timeout = external_.timeout;
  request.direct = external_.direct;
  request.connect_timeout = std::min(external_.timeout, request.connect_timeout);
  request.follow_redirects = false;
  // One deadline for the whole chain, as for a single transfer.
  const auto deadline = std::chrono::steady_clock::now() + external_.timeout;
  int visited = 1;
  for (;;) {
    request.resolve_pins = target.resolve_pins;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw AppError::http_request("request timed out");
    request.timeout = left;
    auto response = net::perform(request);
    if (!is_redirect(response.status) || visited > kMaxRedirects) return response;
    const auto location = net::find_header(response.headers, "Location");
    if (!location) return response;
    auto base = boost::urls::parse_uri(request.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) return response;
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) return response;
    if (next.scheme_id() != boost::urls::scheme::http &&
        next.scheme_id() != boost::urls::scheme::https) {
      return response;
    }
    CheckedTarget next_target;
    if (redirect_target_blocked(next, guard_, next_target)) return response;
    next.remove_fragment();
    request.url = std::string(next.buffer());
    if (response.status == 303 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
    }
    target = std::move(next_target);
    ++visited;
  }
}

std::string PlatformHttpClient::get_raw_blocking(const std::string& text) const {
  net::HttpResponse response;
  try {
    const bool absolute = text.starts_with("http://") || text.starts_with("https://");
    if (!absolute) {
      response = net::perform(api_request("GET", base_url_ + text));
    } else {
      auto parsed = boost::urls::parse_uri(text);
      if (!parsed) {
        throw AppError::bad_request(fmt::format("无效的 URL: {}", parsed.error().message()));
      }
      if (is_platform_origin(*parsed)) {
        response = net::perform(api_request("GET", text));
      } else {
        auto target = ensure_url_not_internal(*parsed, guard_);
        net::HttpRequest request;
        request.url = text;
        response = send_external(std::move(request), std::move(target));
      }
    }
  } catch (const net::HttpError& e) {
    throw transport_error(e);
  }
  if (response.status < 200 || response.status > 299) {
    throw to_app_error(static_cast<std::uint16_t>(response.status), response.body);
  }
  return std::move(response.body);
}

void PlatformHttpClient::put_external_blocking(const std::string& url, const std::string& bytes,
                                               const std::string& content_type) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw AppError::bad_request(fmt::format("无效的 URL: {}", parsed.error().message()));
  if (parsed->scheme_id() != boost::urls::scheme::http &&
      parsed->scheme_id() != boost::urls::scheme::https) {
    throw AppError::forbidden(fmt::format("禁止的 URL scheme: {}", parsed->scheme()));
  }
  auto target = ensure_url_not_internal(*parsed, guard_);
  net::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers.emplace_back("Content-Type", content_type);
  request.body = bytes;
  net::HttpResponse response;
  try {
    response = send_external(std::move(request), std::move(target));
  } catch (const net::HttpError& e) {
    throw transport_error(e);
  }
  if (response.status < 200 || response.status > 299) {
    throw to_app_error(static_cast<std::uint16_t>(response.status), response.body);
  }
}

bool PlatformHttpClient::is_platform_origin(const boost::urls::url_view& url) const {
  auto base = boost::urls::parse_uri(base_url_);
  if (!base) return false;
  const auto a = host_key(*base);
  const auto b = host_key(url);
  if (!a || !b || *a != *b) return false;
  return effective_port(*base) == effective_port(url);
}

AppError PlatformHttpClient::to_app_error(std::uint16_t status, std::string_view body) {
  std::string message;
  auto doc = util::json::parse(body);
  if (!doc) {
    message = body.empty() ? fmt::format("请求失败 ({})", status) : std::string(body);
  } else {
    const bj::value& v = doc->value;
    const bj::object* obj = v.if_object();
    const bj::value* error = obj ? obj->if_contains("error") : nullptr;
    if (error && error->is_object()) {
      const auto& e = error->get_object();
      if (const auto* m = e.if_contains("message"); m && m->is_string()) {
        message = std::string(m->get_string());
      }
      const bj::value* details = e.if_contains("details");
      const bj::value* detail =
          details && details->is_object() ? details->get_object().if_contains("detail") : nullptr;
      if (detail && detail->is_array()) {
        std::map<std::string, std::vector<std::string>> groups;
        for (const auto& d : detail->get_array()) {
          std::string key = "error";
          std::string field = "?";
          if (const auto* o = d.if_object()) {
            if (const auto* t = o->if_contains("type"); t && t->is_string()) {
              key = std::string(t->get_string());
            }
            if (const auto* loc = o->if_contains("loc"); loc && loc->is_array() &&
                                                         !loc->get_array().empty() &&
                                                         loc->get_array().back().is_string()) {
              field = std::string(loc->get_array().back().get_string());
            }
          }
          groups[key].push_back(std::move(field));
        }
        std::string joined;
        for (const auto& [key, fields] : groups) {
          if (!joined.empty()) joined += "; ";
          joined += fmt::format("{}: {}", key, fmt::join(fields, ", "));
        }
        if (!joined.empty()) {
          message = message.empty() ? joined : fmt::format("{} ({})", message, joined);
        }
      }
    }
    if (message.empty()) {
      if (error && error->is_string()) {
        message = std::string(error->get_string());
      } else if (const auto* m = obj ? obj->if_contains("message") : nullptr; m && m->is_string()) {
        message = std::string(m->get_string());
      } else {
        message = std::string(body);
      }
    }
  }
  switch (status) {
    case 404:
      return AppError::not_found(std::move(message));
    case 400:
    case 409:
    case 422:
      return AppError::bad_request(std::move(message));
    case 401:
    case 403:
      return AppError::unauthorized(std::move(message));
    default:
      return AppError::other(std::move(message));
  }
}

}  // namespace nolva::platform::http
