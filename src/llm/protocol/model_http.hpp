#pragma once

// The HTTP client of model endpoints. Transfers run on the blocking pool (libcurl blocks);
// the calling coroutine waits without holding an io thread. A streamed body reaches the
// coroutine block by block through a bounded channel, so a slow reader holds the transfer
// back instead of buffering the whole answer.
//
// Cancellation: cancelling the awaiting coroutine (a caller's time limit, a race against a
// token) or destroying a BodyStream stops the transfer within about 100 ms.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace nolva::llm::protocol {

// One step of a streamed response body.
struct BodyEvent {
  enum class Kind { Bytes, End, Failed };
  Kind kind = Kind::End;
  std::string data;  // the bytes, or the transport error's text
};

class BodyStream {
 public:
  struct Shared;
  explicit BodyStream(int status, std::shared_ptr<Shared> shared);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  int status() const { return status_; }
  // The next block; End or Failed once, then End for ever.
  boost::asio::awaitable<BodyEvent> next();
  // The rest of the body as text (for error statuses); a transport failure ends it early.
  boost::asio::awaitable<std::string> read_all();

 private:
  friend class ModelHttpClient;
  int status_;
  std::shared_ptr<Shared> shared_;
  bool ended_ = false;
};

class ModelHttpClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{120};

  // `timeout` bounds the whole request, reading a streamed body included. `direct` switches
  // every proxy off.
  explicit ModelHttpClient(std::chrono::milliseconds timeout = kRequestTimeout, bool direct = false)
      : timeout_(timeout), direct_(direct) {}

  // The whole response, whatever its status; the error is the transport failure's text.
  boost::asio::awaitable<std::expected<net::HttpResponse, std::string>> post(
      std::string url, net::Headers headers, std::string body) const;
  // Completes once the status line and headers have arrived.
  boost::asio::awaitable<std::expected<std::unique_ptr<BodyStream>, std::string>> post_stream(
      std::string url, net::Headers headers, std::string body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  bool direct() const { return direct_; }

 private:
  net::HttpRequest request(std::string url, net::Headers headers, std::string body) const;

  std::chrono::milliseconds timeout_;
  bool direct_;
};

// The client for one endpoint: marked direct when the base URL contains "127.0.0.1",
// "localhost" (case-sensitive) or "[::1]"; otherwise the proxy environment of the process
// applies. The transfer layer itself sends every loopback host direct; a non-loopback host
// whose URL merely contains "localhost" still follows the proxy environment, since the
// transfer layer has no switch to refuse a proxy for other hosts.
ModelHttpClient proxy_aware_client(std::string_view base_url, std::chrono::milliseconds timeout);

}  // namespace nolva::llm::protocol
