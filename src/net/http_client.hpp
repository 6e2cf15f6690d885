#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancellation.hpp"

namespace nolva::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header look-up; the first match wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole transfer, connect included.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Explicit proxy ("http://host:port"); empty uses the environment's proxy
  // variables. Loopback destinations never go through a proxy.
  std::string proxy;
  // Ignore every proxy, the environment's included.
  bool direct = false;
  bool follow_redirects = true;
  // Host name pins in libcurl's "host:port:address" form: the transfer connects to the
  // given address instead of resolving the name again (a checked address stays the one
  // used).
  std::vector<std::string> resolve_pins;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  // The body, unless it was streamed to a chunk callback.
  std::string body;
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Connect, Cancelled, Protocol, Other };
  HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Callbacks of a streamed transfer, called on the transferring thread.
struct StreamHandlers {
  // Once, when the status line and headers have arrived, before any chunk.
  std::function<void(int status, const Headers& headers)> on_response;
  // Each piece of the body as it arrives. Returning false aborts the transfer
  // (perform then throws HttpError::Cancelled).
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Performs one HTTP transfer over libcurl and blocks until it ends: call it on the
// blocking pool, never on an io thread (debug builds abort there). Cancelling `cancel`,
// when given, stops the transfer at once (the wait for the socket is woken) with
// HttpError::Cancelled; an already cancelled token starts nothing. Non-2xx statuses are not errors:
// the caller reads `status`. Throws HttpError for transport failures (time-out, refused connection,
// TLS…).
HttpResponse perform(const HttpRequest& request, const StreamHandlers* stream = nullptr,
                     const runtime::CancellationToken* cancel = nullptr);

// Whether `url`'s host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool is_loopback_url(std::string_view url);

}  // namespace nolva::net
