#include "net/http_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>
#include <unordered_map>

#include "log/logging.hpp"
#include "net/websocket_impl.hpp"

namespace nolva::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::State {
  State(asio::any_io_executor ex, HttpHandler h, HttpServerOptions o)
      : executor(std::move(ex)),
        handler(std::move(h)),
        options(std::move(o)),
        acceptor(asio::make_strand(executor)) {}

  asio::any_io_executor executor;
  HttpHandler handler;
  HttpServerOptions options;
  tcp::acceptor acceptor;  // its executor is its own strand
  std::atomic<std::uint16_t> port{0};

  std::mutex mutex;
  bool started = false;
  bool stopped = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Untrusted connections by age (oldest first); a subset of `connections`.
  std::map<std::uint64_t, std::weak_ptr<Connection>> untrusted;
  std::uint64_t next_sequence = 0;
  // Warnings about the connection bounds are rate-limited: one per interval at most.
  std::chrono::steady_clock::time_point last_limit_warning{};
  std::size_t closed_since_warning = 0;
};

namespace {

void log_warning(std::string_view what) {
  logging::get("net::http_server")->warn("{}", what);
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream;
}

}  // namespace

// One client connection. Everything below runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  friend class HttpExchange;

  Connection(std::shared_ptr<HttpServer::State> server, tcp::socket socket,
             std::uint64_t sequence)
      : server_(std::move(server)), stream_(std::move(socket)), sequence_(sequence) {
    boost::system::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    local_port_ = stream_.socket().local_endpoint(ec).port();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  std::uint64_t sequence() const { return sequence_; }
  // Closes an untrusted connection chosen to make room (on the strand).
  void evict();

  asio::any_io_executor executor() { return strand_; }
  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

  asio::awaitable<void> run();
  void shutdown();

  asio::awaitable<void> write_response(int status, Headers headers, std::string body);
  asio::awaitable<void> write_stream_head(int status, Headers headers);
  asio::awaitable<void> write_chunk(std::string_view chunk);
  asio::awaitable<void> write_last_chunk();
  asio::awaitable<std::shared_ptr<WebSocket>> upgrade(WebSocketOptions options);

 private:
  const HttpServerOptions& options() const { return server_->options; }
  // Path and query from the request target; false when it is no valid origin form.
  static bool parse_target(std::string_view target, ServerRequest& request);
  // The head of the request (method, headers, peer) from `message`.
  void fill_head(const http::request<http::string_body>& message, ServerRequest& request);
  // Leaves the untrusted set; false when the connection was chosen for eviction meanwhile.
  bool mark_trusted();
  // Calls the handler and completes its answer. Whether the connection can carry
  // another request afterwards.
  asio::awaitable<bool> serve(ServerRequest request);
  // Answers a request that could not be read (when there is anyone to answer); the
  // connection closes after it.
  asio::awaitable<void> answer_unreadable(boost::system::error_code ec, std::size_t limit = 0);
  asio::awaitable<void> refuse_oversize(std::size_t limit);
  // Sends `refusal`, then stops sending and reads (discarding) up to `drain` bytes of the
  // client's unread request, so that the refusal is not lost to a reset; then closes.
  asio::awaitable<void> refuse(const Refusal& refusal, std::size_t drain,
                               std::chrono::seconds drain_time);
  asio::awaitable<void> write_simple(int status, std::string_view body, bool close);
  // Writes `buffers` under the request time-out; a failure marks the connection dead.
  template <class Write>
  asio::awaitable<void> guarded(Write write);
  void close_socket();

  std::shared_ptr<HttpServer::State> server_;
  beast::tcp_stream stream_;
  std::uint64_t sequence_;
  std::uint16_t local_port_ = 0;
  bool trusted_ = false;
  asio::any_io_executor strand_ = stream_.get_executor();
  asio::steady_timer stop_timer_{strand_};
  tcp::endpoint peer_;
  asio::cancellation_signal cancel_;
  http::request<http::string_body> request_;
  bool keep_alive_ = false;
  bool head_ = false;
  bool chunked_ = false;
  bool is_upgrade_ = false;

  // Where the connection is, for shutdown().
  bool running_ = true;
  bool idle_ = false;
  bool in_handler_ = false;
  bool upgraded_ = false;
  bool stopping_ = false;
  bool io_failed_ = false;
  std::weak_ptr<WebSocket::Impl> websocket_;
};

template <class Write>
asio::awaitable<void> Connection::guarded(Write write) {
  stream_.expires_after(options().request_timeout);
  try {
    co_await write();
  } catch (...) {
    io_failed_ = true;
    throw;
  }
}

asio::awaitable<void> Connection::run() {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The limit may depend on the path, known only with the header.
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(options().max_header_size));
    if (stopping_) break;
    idle_ = true;
    stream_.expires_after(trusted_ ? options().idle_timeout
                                   : std::min(options().idle_timeout, options().untrusted_timeout));
    boost::system::error_code ec;
    co_await http::async_read_header(stream_, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    idle_ = false;
    if (ec) {
      co_await answer_unreadable(ec);
      break;
    }
    stream_.expires_after(options().request_timeout);
    ServerRequest request;
    if (!parse_target(parser.get().target(), request)) {
      co_await write_simple(400, "Bad Request", true);
      break;
    }
    fill_head(parser.get(), request);
    request_.version(parser.get().version());
    head_ = parser.get().method() == http::verb::head;
    is_upgrade_ = beast::websocket::is_upgrade(parser.get());
    if (options().screen) {
      if (auto refusal = options().screen(request, is_upgrade_)) {
        // Nothing of an unadmitted body is buffered: a little is drained and dropped.
        co_await refuse(*refusal, 1 << 20, std::chrono::seconds(2));
        break;
      }
    }
    if (!trusted_ && !mark_trusted()) break;
    const std::size_t limit =
        options().body_limit_for ? options().body_limit_for(request.path) : options().max_body_size;
    // An announced length beyond the limit is refused before any body is read.
    if (const auto length = parser.content_length(); length && *length > limit) {
      co_await refuse_oversize(limit);
      break;
    }
    parser.body_limit(limit);
    // The client waits for our go-ahead before it sends a body it announced this way.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_ahead{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream_, go_ahead, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    co_await http::async_read(stream_, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await answer_unreadable(ec, limit);
      break;
    }
    request_ = parser.release();
    keep_alive_ = request_.keep_alive();
    head_ = request_.method() == http::verb::head;
    request.body = std::move(request_.body());
    const bool again = co_await serve(std::move(request));
    if (upgraded_) {
      running_ = false;
      stop_timer_.cancel();
      co_return;  // the WebSocket owns the socket now
    }
    if (!again || !keep_alive_ || stopping_) break;
  }
  running_ = false;
  stop_timer_.cancel();
  close_socket();
}

bool Connection::parse_target(std::string_view target, ServerRequest& r) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  r.target = std::string(target);
  r.path = parsed->path();
  for (const auto& param : parsed->params()) {
    if (param.key.empty() && !param.has_value) continue;  // "?" or "a=1&&b=2"
    r.query.emplace_back(param.key, param.has_value ? param.value : std::string());
  }
  return true;
}

void Connection::fill_head(const http::request<http::string_body>& message, ServerRequest& r) {
  r.method = std::string(message.method_string());
  for (const auto& field : message) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.peer_address = peer_.address().to_string();
  r.peer_port = peer_.port();
  r.local_port = local_port_;
}

bool Connection::mark_trusted() {
  std::lock_guard lock(server_->mutex);
  trusted_ = server_->untrusted.erase(sequence_) == 1;
  return trusted_;
}

void Connection::evict() {
  if (trusted_ || !running_ || upgraded_) return;
  stopping_ = true;
  if (in_handler_) {
    cancel_.emit(asio::cancellation_type::terminal);
  } else {
    close_socket();
  }
}

asio::awaitable<bool> Connection::serve(ServerRequest request) {
  HttpExchange exchange(*this, std::move(request));
  std::string failure;
  in_handler_ = true;
  try {
    co_await server_->handler(exchange);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown error";
  } catch (...) {
    failure = "unknown error";
  }
  in_handler_ = false;
  // A stop may have cancelled the handler; finishing its answer must still be possible.
  co_await asio::this_coro::reset_cancellation_state();
  if (!failure.empty() && !io_failed_ && !stopping_) {
    log_warning(fmt::format("handler for {} {} failed: {}", exchange.request().method,
                            exchange.request().path, failure));
  }
  if (io_failed_ || upgraded_) co_return false;
  try {
    switch (exchange.state_) {
      case HttpExchange::State::Open:
        if (failure.empty()) {
          log_warning(fmt::format("handler for {} {} gave no response", exchange.request().method,
                                  exchange.request().path));
        }
        co_await write_simple(500, "Internal Server Error", false);
        co_return true;
      case HttpExchange::State::Streaming:
        // A stream cut short by an error must not look complete to the client.
        if (!failure.empty()) co_return false;
        co_await write_last_chunk();
        co_return true;
      default:
        co_return true;
    }
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<void> Connection::write_simple(int status, std::string_view body, bool close) {
  if (close) keep_alive_ = false;
  Headers headers{{"Content-Type", "text/plain; charset=utf-8"}};
  try {
    co_await write_response(status, std::move(headers), std::string(body));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> Connection::answer_unreadable(boost::system::error_code ec,
                                                    std::size_t limit) {
  if (ec == http::error::body_limit) {
    co_await refuse_oversize(limit);
  } else if (is_parse_error(ec) && !stopping_) {
    co_await write_simple(400, "Bad Request", true);
  }
}

asio::awaitable<void> Connection::refuse_oversize(std::size_t limit) {
  co_await refuse(options().body_too_large, 4 * limit + (1 << 20), std::chrono::seconds(5));
}

asio::awaitable<void> Connection::refuse(const Refusal& refusal, std::size_t drain,
                                         std::chrono::seconds drain_time) {
  keep_alive_ = false;
  try {
    co_await write_response(refusal.status, refusal.headers, refusal.body);
  } catch (const std::exception&) {
    co_return;
  }
  // Closing at once with unread request bytes would reset the connection and could
  // destroy the answer before the client reads it: stop sending, then drain for a while.
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(drain_time);
  std::size_t drained = 0;
  std::array<char, 16384> sink;
  while (!ec && drained < drain) {
    drained += co_await stream_.async_read_some(asio::buffer(sink),
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Connection::write_response(int status, Headers headers, std::string body) {
  http::response<http::string_body> response;
  response.version(request_.version());
  response.result(static_cast<unsigned>(status));
  for (auto& [name, value] : headers) response.insert(name, value);
  response.keep_alive(keep_alive_ && !stopping_);
  const auto size = body.size();
  if (head_) {
    response.content_length(size);
  } else {
    response.body() = std::move(body);
    response.prepare_payload();
  }
  co_await guarded([&]() { return http::async_write(stream_, response, asio::use_awaitable); });
}

asio::awaitable<void> Connection::write_stream_head(int status, Headers headers) {
  http::response<http::empty_body> response;
  response.version(request_.version());
  response.result(static_cast<unsigned>(status));
  for (auto& [name, value] : headers) response.insert(name, value);
  // HTTP/1.0 has no chunks: the body then ends when the connection does.
  chunked_ = request_.version() >= 11;
  if (!chunked_) keep_alive_ = false;
  response.keep_alive(keep_alive_ && !stopping_);
  response.erase(http::field::content_length);
  if (chunked_) response.chunked(true);
  http::response_serializer<http::empty_body> serializer{response};
  co_await guarded(
      [&]() { return http::async_write_header(stream_, serializer, asio::use_awaitable); });
}

asio::awaitable<void> Connection::write_chunk(std::string_view chunk) {
  // An empty chunk would read as the end of the body.
  if (chunk.empty() || head_) co_return;
  const asio::const_buffer data(chunk.data(), chunk.size());
  if (chunked_) {
    co_await guarded(
        [&]() { return asio::async_write(stream_, http::make_chunk(data), asio::use_awaitable); });
  } else {
    co_await guarded([&]() { return asio::async_write(stream_, data, asio::use_awaitable); });
  }
}

asio::awaitable<void> Connection::write_last_chunk() {
  if (!chunked_ || head_) co_return;
  co_await guarded(
      [&]() { return asio::async_write(stream_, http::make_chunk_last(), asio::use_awaitable); });
}

asio::awaitable<std::shared_ptr<WebSocket>> Connection::upgrade(WebSocketOptions options) {
  upgraded_ = true;
  auto accepted =
      co_await detail::accept_websocket(std::move(stream_), std::move(request_), options);
  websocket_ = accepted.impl;
  if (stopping_) accepted.impl.lock()->shutdown(server_->options.stop_grace);
  co_return std::move(accepted.socket);
}

void Connection::close_socket() {
  if (upgraded_) return;
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void Connection::shutdown() {
  stopping_ = true;
  if (!running_) return;
  if (upgraded_) {
    // The close handshake ends the handler's read loop. A handler that does not read
    // is cancelled once the grace period is over.
    if (auto ws = websocket_.lock()) ws->shutdown(server_->options.stop_grace);
    stop_timer_.expires_after(server_->options.stop_grace);
    stop_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->running_) self->cancel_.emit(asio::cancellation_type::terminal);
    });
  } else if (in_handler_) {
    cancel_.emit(asio::cancellation_type::terminal);
  } else {
    close_socket();
  }
}

// --- HttpExchange ---

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> ServerRequest::query_param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpExchange::HttpExchange(Connection& connection, ServerRequest request)
    : connection_(connection), request_(std::move(request)) {}

void HttpExchange::claim(State next) {
  if (state_ != State::Open) throw std::logic_error("the request has already been answered");
  state_ = next;
}

asio::awaitable<void> HttpExchange::respond(int status, Headers headers, std::string body) {
  claim(State::Responded);
  co_await connection_.write_response(status, std::move(headers), std::move(body));
}

asio::awaitable<void> HttpExchange::begin_stream(int status, Headers headers) {
  claim(State::Streaming);
  co_await connection_.write_stream_head(status, std::move(headers));
}

asio::awaitable<void> HttpExchange::write(std::string_view chunk) {
  if (state_ != State::Streaming) throw std::logic_error("no response stream is open");
  co_await connection_.write_chunk(chunk);
}

asio::awaitable<void> HttpExchange::end() {
  if (state_ == State::StreamEnded) co_return;
  if (state_ != State::Streaming) throw std::logic_error("no response stream is open");
  state_ = State::StreamEnded;
  co_await connection_.write_last_chunk();
}

bool HttpExchange::is_websocket_upgrade() const { return connection_.is_upgrade_; }

asio::awaitable<std::shared_ptr<WebSocket>> HttpExchange::accept_websocket(
    WebSocketOptions options) {
  if (!is_websocket_upgrade()) throw std::logic_error("the request is no WebSocket upgrade");
  claim(State::Upgraded);
  co_return co_await connection_.upgrade(std::move(options));
}

// --- HttpServer ---

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  asio::steady_timer backoff(state->acceptor.get_executor());
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(
        asio::make_strand(state->executor), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: give the system a moment instead of spinning.
      log_warning("accept failed: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<Connection>> evicted;
    std::string warning;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;  // the socket closes with it
      const auto& o = state->options;
      // Room is made by closing the oldest untrusted connections; a new connection is
      // turned away only when all the others are trusted.
      while (!state->untrusted.empty() &&
             (state->untrusted.size() >= o.max_untrusted_connections ||
              state->connections.size() - evicted.size() >= o.max_connections)) {
        auto oldest = state->untrusted.begin();
        if (auto c = oldest->second.lock()) evicted.push_back(std::move(c));
        state->untrusted.erase(oldest);
      }
      const bool refused = state->connections.size() - evicted.size() >= o.max_connections;
      state->closed_since_warning += evicted.size() + (refused ? 1 : 0);
      const auto now = std::chrono::steady_clock::now();
      if (state->closed_since_warning > 0 &&
          now - state->last_limit_warning >= std::chrono::seconds(10)) {
        warning = fmt::format(
            "connection limit reached ({} open, {} untrusted): closed {} connection(s)",
            state->connections.size(), state->untrusted.size(), state->closed_since_warning);
        state->last_limit_warning = now;
        state->closed_since_warning = 0;
      }
      if (!refused) {
        const auto sequence = state->next_sequence++;
        connection = std::make_shared<Connection>(state, std::move(socket), sequence);
        state->connections.emplace(connection.get(), connection);
        state->untrusted.emplace(sequence, connection);
      }
    }
    if (!warning.empty()) log_warning(warning);
    for (auto& c : evicted) asio::post(c->executor(), [c] { c->evict(); });
    if (!connection) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(
        connection->executor(),
        [connection, state]() -> asio::awaitable<void> {
          try {
            co_await connection->run();
          } catch (const std::exception& e) {
            log_warning(std::string("connection failed: ") + e.what());
          }
          std::lock_guard lock(state->mutex);
          state->connections.erase(connection.get());
          state->untrusted.erase(connection->sequence());
        },
        asio::bind_cancellation_slot(connection->cancellation_slot(), asio::detached));
  }
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, HttpHandler handler,
                       HttpServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), std::move(options))) {
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->stopped)
      throw std::logic_error("the server was already started");
    state_->started = true;
  }
  auto& acceptor = state_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address(state_->options.address),
                               state_->options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  state_->port = acceptor.local_endpoint().port();
  asio::co_spawn(acceptor.get_executor(), accept_loop(state_), asio::detached);
}

std::uint16_t HttpServer::port() const { return state_->port; }

void HttpServer::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (const auto& [raw, weak] : state_->connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection] { connection->shutdown(); });
  }
}

}  // namespace nolva::net
