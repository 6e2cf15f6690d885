#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "io_fixture.hpp"
#include "net/http_client.hpp"
#include "testing/raw_client.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::net {
namespace {

namespace asio = boost::asio;
using test::IoThreads;
using test::RawConnection;
// A one-way signal from a test thread into a handler coroutine.
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string url(const HttpServer& server, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + target;
}

// Describes what the handler saw, one item a line, so a test compares one string.
std::string describe(const ServerRequest& r) {
  std::string out = r.method + " " + r.path + "\n";
  for (const auto& [k, v] : r.query) out += "q " + k + "=" + v + "\n";
  out += "h " + std::string(r.header("x-probe").value_or("-")) + "\n";
  out += "b " + r.body + "\n";
  return out;
}

TEST(HttpServer, HandlerSeesMethodPathQueryHeadersAndBody) {
  IoThreads io;
  std::string peer;
  HttpServer server(io.executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
    peer = ex.request().peer_address;
    // (GCC 12 cannot keep an initializer list alive across co_await: build it first.)
    Headers headers{{"X-Reply", "yes"}, {"Content-Type", "text/plain"}};
    co_await ex.respond(201, std::move(headers), describe(ex.request()));
  });
  server.start();
  ASSERT_NE(server.port(), 0);

  struct Case {
    HttpRequest request;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {{.method = "GET", .url = url(server, "/items/a%20b?x=1&y=two%20words&flag&p=a+b")},
       "GET /items/a b\nq x=1\nq y=two words\nq flag=\nq p=a b\nh -\nb \n"},
      {{.method = "POST",
        .url = url(server, "/submit"),
        .headers = {{"X-PROBE", "Mixed Case"}, {"Content-Type", "application/json"}},
        .body = "{\"a\":1}"},
       "POST /submit\nh Mixed Case\nb {\"a\":1}\n"},
      {{.method = "DELETE", .url = url(server, "/things/7?")}, "DELETE /things/7\nh -\nb \n"},
  };
  for (const auto& c : cases) {
    const auto response = perform(c.request);
    EXPECT_EQ(response.status, 201) << c.request.url;
    EXPECT_EQ(response.body, c.seen) << c.request.url;
    EXPECT_EQ(find_header(response.headers, "x-reply"), "yes");
  }
  EXPECT_EQ(peer, "127.0.0.1");
}

TEST(HttpServer, KeepsTheConnectionAliveAcrossRequests) {
  IoThreads io;
  std::mutex mutex;
  std::vector<std::uint16_t> peer_ports;
  HttpServer server(io.executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mutex);
      peer_ports.push_back(ex.request().peer_port);
    }
    co_await ex.respond(200, {}, "you asked for " + ex.request().path);
  });
  server.start();

  RawConnection client(server.port());
  client.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "you asked for /one");
  client.send("POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "you asked for /two");
  std::lock_guard lock(mutex);
  ASSERT_EQ(peer_ports.size(), 2u);
  EXPECT_EQ(peer_ports[0], peer_ports[1]);
}

TEST(HttpServer, RefusesBodiesOverTheLimitOfTheirPathWith413AndGoesOnServing) {
  IoThreads io;
  std::atomic<int> handled{0};
  HttpServer server(io.executor(),
                    [&](HttpExchange& ex) -> asio::awaitable<void> {
                      ++handled;
                      co_await ex.respond(200, {}, std::to_string(ex.request().body.size()));
                    },
                    {.body_limit_for = [](const std::string& path) -> std::size_t {
                      return path.starts_with("/big/") ? 8192 : 1024;
                    }});
  server.start();

  struct Case {
    std::string path;
    std::size_t size;
    int status;
  };
  // Announced by Content-Length (curl also asks for 100-continue on larger bodies).
  for (const Case& c : std::vector<Case>{{"/upload", 64 * 1024, 413},
                                         {"/upload", 1025, 413},
                                         {"/upload", 1024, 200},
                                         {"/big/upload", 8192, 200},
                                         {"/big/upload", 8193, 413}}) {
    const auto response =
        perform({.method = "POST", .url = url(server, c.path), .body = std::string(c.size, 'x')});
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.size;
    if (c.status == 200) EXPECT_EQ(response.body, std::to_string(c.size));
  }
  EXPECT_EQ(handled, 2);

  // Discovered while reading a chunked body.
  RawConnection raw(server.port());
  std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) request += "400\r\n" + std::string(1024, 'y') + "\r\n";
  request += "0\r\n\r\n";
  raw.send(request);
  const auto chunked = raw.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_TRUE(raw.closed_by_peer());

  EXPECT_EQ(perform({.url = url(server, "/after")}).status, 200);
  EXPECT_EQ(handled, 3);
}

TEST(HttpServer, StreamsServerSentEventsAsTheyAreWritten) {
  IoThreads io;
  Gate gate(io.executor(), 1);
  HttpServer server(io.executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
    Headers headers{{"Content-Type", "text/event-stream"}};
    co_await ex.begin_stream(200, std::move(headers));
    co_await ex.write("data: one\n\n");
    // The second event waits until the client has seen the first: the first must
    // therefore have reached it on its own.
    co_await gate.async_receive(asio::use_awaitable);
    co_await ex.write("data: two\n\n");
    co_await ex.end();
  });
  server.start();

  std::string received;
  std::vector<std::string> seen_before_gate;
  StreamHandlers stream;
  stream.on_response = [&](int status, const Headers& headers) {
    EXPECT_EQ(status, 200);
    EXPECT_EQ(find_header(headers, "content-type"), "text/event-stream");
    EXPECT_EQ(find_header(headers, "transfer-encoding"), "chunked");
  };
  bool opened = false;
  stream.on_chunk = [&](std::string_view chunk) {
    received += chunk;
    if (!opened && received.find("data: one\n\n") != std::string::npos) {
      seen_before_gate.push_back(received);
      opened = true;
      EXPECT_TRUE(gate.try_send(boost::system::error_code{}));
    }
    return true;
  };
  const auto response = perform({.url = url(server, "/events")}, &stream);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(seen_before_gate, std::vector<std::string>{"data: one\n\n"});
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
}

TEST(HttpServer, HandlerFailuresBecome500AndTheServerGoesOn) {
  IoThreads io;
  HttpServer server(io.executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
    const auto& path = ex.request().path;
    if (path == "/throw") throw std::runtime_error("secret detail");
    if (path == "/silent") co_return;  // no answer at all
    if (path == "/twice") {
      co_await ex.respond(200, {}, "first");
      co_await ex.respond(200, {}, "second");  // throws after the answer went out
    }
    if (path == "/stream-then-throw") {
      co_await ex.begin_stream(200, {});
      co_await ex.write("partial");
      throw std::runtime_error("mid-stream");
    }
    co_await ex.respond(200, {}, "fine");
  });
  server.start();

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/throw", 500, "Internal Server Error"},
                                         {"/silent", 500, "Internal Server Error"},
                                         {"/twice", 200, "first"},
                                         {"/ok", 200, "fine"}}) {
    const auto response = perform({.url = url(server, c.path)});
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
  // A stream cut by an error must not look complete to the client.
  EXPECT_THROW(perform({.url = url(server, "/stream-then-throw")}), HttpError);

  // The failed keep-alive connection still serves the next request.
  RawConnection raw(server.port());
  raw.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(raw.read_response()->status, 500);
  raw.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(raw.read_response()->body, "fine");
}

TEST(HttpServer, MalformedRequestsGet400AndACloseWithoutReachingTheHandler) {
  IoThreads io;
  std::atomic<int> handled{0};
  HttpServer server(io.executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
    ++handled;
    co_await ex.respond(200, {}, "ok");
  });
  server.start();
  for (const std::string request :
       {"NOT HTTP AT ALL\r\n\r\n", "GET /a HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
        "GET /bad%zzescape HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawConnection raw(server.port());
    raw.send(request);
    const auto response = raw.read_response();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status, 400) << request;
    EXPECT_TRUE(raw.closed_by_peer()) << request;
  }
  EXPECT_EQ(handled, 0);
}

TEST(HttpServer, StopClosesIdleConnectionsCancelsHandlersAndRefusesNewOnes) {
  IoThreads io;
  Gate never(io.executor(), 1);
  std::atomic<bool> streaming{false};
  std::atomic<bool> handler_cancelled{false};
  auto server =
      std::make_unique<HttpServer>(io.executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
        if (ex.request().path != "/events") {
          co_await ex.respond(200, {}, "ok");
          co_return;
        }
        Headers headers{{"Content-Type", "text/event-stream"}};
        co_await ex.begin_stream(200, std::move(headers));
        co_await ex.write("data: hello\n\n");
        streaming = true;
        try {
          co_await never.async_receive(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          handler_cancelled = true;
          throw;
        }
      });
  server->start();
  const auto port = server->port();

  RawConnection idle(port);
  idle.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.read_response()->status, 200);

  auto sse = std::async(std::launch::async, [&] {
    try {
      perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/events"});
      return std::string("completed");
    } catch (const HttpError&) {
      return std::string("cut");
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return streaming.load(); }));

  server->stop();
  EXPECT_TRUE(idle.closed_by_peer());
  ASSERT_EQ(sse.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sse.get(), "cut");
  EXPECT_TRUE(handler_cancelled);
  EXPECT_THROW(perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/ok"}), HttpError);
  // Nothing of the server is left running on the context.
  EXPECT_TRUE(io.drain());
}

TEST(HttpServer, ScreensTheHeadAndMakesRoomByClosingTheOldestUntrustedConnections) {
  IoThreads io;
  std::atomic<int> handled{0};
  HttpServer server(
      io.executor(),
      [&](HttpExchange& ex) -> asio::awaitable<void> {
        ++handled;
        co_await ex.respond(200, {}, "ok");
      },
      {.screen = [](const ServerRequest& head, bool) -> std::optional<Refusal> {
         if (head.header("x-pass")) return std::nullopt;
         return Refusal{401, {}, "no"};
       },
       .max_connections = 8,
       .max_untrusted_connections = 4,
       .untrusted_timeout = std::chrono::seconds(600)});
  server.start();
  const auto port = server.port();
  const std::string ok = "GET /x HTTP/1.1\r\nHost: h\r\nx-pass: 1\r\n\r\n";

  // A refused head is answered at once, without waiting for its announced body.
  testing::RawClient refused(port);
  ASSERT_TRUE(refused.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n"));
  auto answer = refused.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "no");
  EXPECT_TRUE(refused.closed_by_peer(std::chrono::seconds(30)));

  testing::RawClient trusted(port);
  ASSERT_TRUE(trusted.send(ok));
  ASSERT_TRUE(trusted.read_response());

  std::vector<std::unique_ptr<testing::RawClient>> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<testing::RawClient>(port));
  // The oldest idle ones made room for the newer; the trusted connection kept its place.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(idle[i]->closed_by_peer(std::chrono::seconds(30))) << i;
  ASSERT_TRUE(trusted.send(ok));
  auto again = trusted.read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // A newcomer that passes the screen is served although untrusted ones fill the bound.
  testing::RawClient newcomer(port);
  ASSERT_TRUE(newcomer.send(ok));
  auto served = newcomer.read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(handled.load(), 3);
}

}  // namespace
}  // namespace nolva::net
