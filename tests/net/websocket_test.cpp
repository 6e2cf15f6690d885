#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "io_fixture.hpp"
#include "net/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::net {
namespace {

namespace asio = boost::asio;
using test::IoThreads;

// Echoes every message back with the type it came with; "close" asks the server to
// close with 4000.
HttpHandler echo_handler(std::atomic<int>* sessions = nullptr, WebSocketOptions options = {}) {
  return [sessions, options](HttpExchange& ex) -> asio::awaitable<void> {
    if (!ex.is_websocket_upgrade()) {
      co_await ex.respond(426, {}, "upgrade required");
      co_return;
    }
    auto auth = std::string(ex.request().header("authorization").value_or(""));
    auto ws = co_await ex.accept_websocket(options);
    if (sessions) ++*sessions;
    co_await ws->write_text("hello " + auth);
    while (auto message = co_await ws->read()) {
      if (message->data == "close") {
        co_await ws->close(4000, "asked to");
        continue;
      }
      if (message->binary) {
        co_await ws->write_binary(std::move(message->data));
      } else {
        co_await ws->write_text(std::move(message->data));
      }
    }
    if (sessions) --*sessions;
  };
}

std::string ws_url(const HttpServer& server, const std::string& path = "/ws") {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(WebSocket, EchoesTextBinaryAndLargeMessages) {
  IoThreads io;
  HttpServer server(io.executor(), echo_handler());
  server.start();

  io.run([&]() -> asio::awaitable<void> {
    Headers headers{{"Authorization", "Bearer t"}};
    auto ws = co_await ws_connect(ws_url(server), std::move(headers));
    auto greeting = co_await ws->read();
    EXPECT_EQ(greeting->data, "hello Bearer t");

    co_await ws->write_text("ping?");
    auto text = co_await ws->read();
    EXPECT_EQ(text->data, "ping?");
    EXPECT_FALSE(text->binary);

    const std::string bytes("\x00\x01\xff\x7f", 4);
    co_await ws->write_binary(bytes);
    auto binary = co_await ws->read();
    EXPECT_EQ(binary->data, bytes);
    EXPECT_TRUE(binary->binary);

    std::string large(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    co_await ws->write_text(large);
    auto echoed = co_await ws->read();
    EXPECT_TRUE(echoed->data == large);

    co_await ws->write_text("close");
    EXPECT_EQ(co_await ws->read(), std::nullopt);
    EXPECT_EQ(ws->peer_close_code(), 4000);
    EXPECT_FALSE(ws->is_open());
    EXPECT_THROW(co_await ws->write_text("too late"), WebSocketError);
  }());
}

TEST(WebSocket, ConcurrentWritersEachDeliverWholeMessagesInOrder) {
  IoThreads io;
  HttpServer server(io.executor(), echo_handler());
  server.start();

  constexpr int kWriters = 8;
  constexpr int kMessages = 200;
  io.run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(ws_url(server));
    co_await ws->read();  // greeting
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int w = 0; w < kWriters; ++w) {
      // Sizes vary so that frames of different writers would tear if interleaved.
      asio::co_spawn(
          ex,
          [ws, w, &done]() -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
              co_await ws->write_text(std::to_string(w) + ":" + std::to_string(i) + ":" +
                                      std::string(static_cast<std::size_t>(i * 97 % 5000), 'x'));
            }
            ++done;
          },
          asio::detached);
    }
    std::map<int, int> next;
    for (int n = 0; n < kWriters * kMessages; ++n) {
      auto message = co_await ws->read();
      if (!message) {
        ADD_FAILURE() << "closed after " << n << " messages";
        co_return;
      }
      const auto first = message->data.find(':');
      const auto second = message->data.find(':', first + 1);
      const int w = std::stoi(message->data.substr(0, first));
      const int i = std::stoi(message->data.substr(first + 1, second - first - 1));
      EXPECT_EQ(i, next[w]) << "writer " << w;
      EXPECT_EQ(message->data.size() - second - 1, static_cast<std::size_t>(i * 97 % 5000));
      next[w] = i + 1;
    }
    EXPECT_EQ(done, kWriters);
    co_await ws->close();
  }());
}

TEST(WebSocket, OversizeMessageClosesWith1009) {
  IoThreads io;
  HttpServer server(io.executor(), echo_handler(nullptr, {.max_message_size = 64 * 1024}));
  server.start();
  io.run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(ws_url(server));
    co_await ws->read();
    co_await ws->write_text(std::string(64 * 1024, 'k'));
    EXPECT_EQ((co_await ws->read())->data.size(), 64u * 1024);
    co_await ws->write_text(std::string(64 * 1024 + 1, 'k'));
    EXPECT_EQ(co_await ws->read(), std::nullopt);
    EXPECT_EQ(ws->peer_close_code(), 1009);
  }());
}

TEST(WebSocket, ConnectFailuresAreReported) {
  IoThreads io;
  HttpServer server(io.executor(), echo_handler());
  server.start();
  const auto port = std::to_string(server.port());
  for (const std::string& url :
       std::vector<std::string>{"http://127.0.0.1:" + port + "/ws", "ws://", "not a url",
                                // TLS against a plain server fails in its handshake.
                                "wss://127.0.0.1:" + port + "/ws"}) {
    EXPECT_THROW(io.run(ws_connect(url)), WebSocketError) << url;
  }
  // A plain HTTP answer instead of the upgrade.
  HttpServer plain(io.executor(), [](HttpExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(404, {}, "no");
  });
  plain.start();
  EXPECT_THROW(io.run(ws_connect(ws_url(plain))), WebSocketError);
  server.stop();
  EXPECT_THROW(io.run(ws_connect("ws://127.0.0.1:" + port + "/ws")), WebSocketError);
}

TEST(WebSocket, ReadCanBeRacedAgainstOtherWork) {
  using namespace asio::experimental::awaitable_operators;
  IoThreads io;
  HttpServer server(io.executor(), echo_handler());
  server.start();
  io.run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(ws_url(server));
    co_await ws->read();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Nothing more arrives: the timer wins and the read is abandoned.
    auto winner = co_await (ws->read() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
  }());
}

TEST(WebSocket, ServerStopClosesOpenWebSocketsWithGoingAway) {
  IoThreads io;
  std::atomic<int> sessions{0};
  HttpServer server(io.executor(), echo_handler(&sessions));
  server.start();

  auto client = [&]() -> asio::awaitable<std::optional<std::uint16_t>> {
    auto ws = co_await ws_connect(ws_url(server));
    co_await ws->read();
    std::optional<WsMessage> message;
    while ((message = co_await ws->read())) {
    }
    co_return ws->peer_close_code();
  };
  auto first = asio::co_spawn(io.io(), client(), asio::use_future);
  auto second = asio::co_spawn(io.io(), client(), asio::use_future);
  ASSERT_TRUE(testing::wait_until([&] { return sessions == 2; }));

  server.stop();
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f->get(), 1001);
  }
  EXPECT_TRUE(testing::wait_until([&] { return sessions == 0; }));
  EXPECT_TRUE(io.drain());
}

}  // namespace
}  // namespace nolva::net
