#include "net/http_client.hpp"

#include "util/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"

namespace nolva::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

using util::trim;

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  HttpResponse response;
  const StreamHandlers* stream = nullptr;
  bool response_announced = false;
  bool aborted_by_handler = false;
  CURL* easy = nullptr;

  void announce() {
    if (response_announced) return;
    response_announced = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    if (stream && stream->on_response) stream->on_response(response.status, response.headers);
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (redirects, 100-continue): keep only the last one's headers.
    t->response.headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->announce();
  if (t->stream && t->stream->on_chunk) {
    if (!t->stream->on_chunk(std::string_view(data, len))) {
      t->aborted_by_handler = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, len);
  }
  return len;
}

std::string no_proxy_list() {
  // Loopback always goes direct, whatever the environment says.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Longest wait of the transfer loop between looks at the transfer; a cancellation wakes it
// at once.
constexpr int kPollMs = 1000;

// Runs the prepared `easy` transfer to its end and returns libcurl's result for it, or
// CURLE_ABORTED_BY_CALLBACK once `cancel` is cancelled. A multi handle instead of
// curl_easy_perform, so that cancelling wakes the wait for the socket right away instead
// of at libcurl's next progress call (which a stalled peer delays by up to a second).
CURLcode run_transfer(CURL* easy, const runtime::CancellationToken* cancel) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError(HttpError::Kind::Other, "cannot create an HTTP transfer");
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, easy) != CURLM_OK) {
    throw HttpError(HttpError::Kind::Other, "cannot start an HTTP transfer");
  }
  // Destroyed before `multi`, in this order: the wake-up callback, then the attachment.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{m, easy};
  runtime::CancellationRegistration wake;
  if (cancel) wake = cancel->on_cancel([m] { curl_multi_wakeup(m); });

  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) throw HttpError(HttpError::Kind::Other, curl_multi_strerror(mc));
    if (running == 0) break;
    if (cancel && cancel->is_cancelled()) return CURLE_ABORTED_BY_CALLBACK;
    mc = curl_multi_poll(m, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) throw HttpError(HttpError::Kind::Other, curl_multi_strerror(mc));
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return CURLE_OK;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  // libcurl's own parser, so the answer matches the host libcurl will connect to.
  CURLU* u = curl_url();
  if (!u) return false;
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  // Dotted IPv4 in 127.0.0.0/8: four numeric labels, the first 127.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char ch : host) {
    if (ch == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  return dots == 3;
}

HttpResponse perform(const HttpRequest& request, const StreamHandlers* stream,
                     const runtime::CancellationToken* cancel) {
  runtime::assert_not_on_io_thread("net::perform");
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(HttpError::Kind::Other, "cannot create an HTTP transfer");
  CURL* c = easy.get();

  Transfer t;
  t.stream = stream;
  t.easy = c;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    const std::string line = k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl would otherwise add "Expect: 100-continue" to large bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::unique_ptr<curl_slist, SlistDeleter> pins;
  for (const auto& pin : request.resolve_pins) {
    pins.reset(curl_slist_append(pins.release(), pin.c_str()));
  }
  if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  if (request.direct || is_loopback_url(request.url)) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (!request.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  if (cancel && cancel->is_cancelled()) {
    throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
  }
  const CURLcode rc = run_transfer(c, cancel);
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK || t.aborted_by_handler ||
        (rc == CURLE_WRITE_ERROR && t.aborted_by_handler)) {
      throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(HttpError::Kind::Timeout, "request timed out: " + detail);
    }
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
        rc == CURLE_COULDNT_RESOLVE_PROXY) {
      throw HttpError(HttpError::Kind::Connect, "connection failed: " + detail);
    }
    if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
      throw HttpError(HttpError::Kind::Protocol, "transfer broken: " + detail);
    }
    throw HttpError(HttpError::Kind::Other, detail);
  }
  t.announce();
  return std::move(t.response);
}

}  // namespace nolva::net
