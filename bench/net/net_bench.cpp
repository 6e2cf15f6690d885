// Loopback throughput of the HTTP server (small JSON answers over keep-alive) and of
// WebSocket fan-out (one message to 16 clients).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "net/http_server.hpp"
#include "net/websocket.hpp"

namespace {

namespace asio = boost::asio;
using namespace nolva::net;

// The application's runtime in small: one io_context, a few threads.
class Runtime {
 public:
  explicit Runtime(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

const std::string kJson = R"({"ok":true,"id":"task_01HX","status":"running","progress":0.42})";

// Each benchmark thread is one keep-alive client sending requests one after another.
void BM_HttpSmallJsonKeepAlive(benchmark::State& state) {
  static Runtime* runtime = nullptr;
  static HttpServer* server = nullptr;
  if (state.thread_index() == 0) {
    runtime = new Runtime(
        std::getenv("NET_BENCH_THREADS") ? std::atoi(std::getenv("NET_BENCH_THREADS")) : 4);
    server =
        new HttpServer(runtime->io().get_executor(), [](HttpExchange& ex) -> asio::awaitable<void> {
          Headers headers{{"Content-Type", "application/json"}};
          co_await ex.respond(200, std::move(headers), kJson);
        });
    server->start();
  }
  // Google Benchmark starts the timed loop of all threads together, after this setup.
  asio::io_context client_io;
  asio::ip::tcp::socket socket(client_io);
  std::string buffer;
  const std::string request = "GET /api/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  bool connected = false;
  for (auto _ : state) {
    if (!connected) {
      socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
      socket.set_option(asio::ip::tcp::no_delay(true));
      connected = true;
    }
    asio::write(socket, asio::buffer(request));
    const auto head = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
    const auto at = buffer.find("Content-Length: ");
    const std::size_t length = std::stoul(buffer.substr(at + 16));
    if (buffer.size() < head + length) {
      asio::read(socket, asio::dynamic_buffer(buffer),
                 asio::transfer_exactly(head + length - buffer.size()));
    }
    buffer.erase(0, head + length);
  }
  state.SetItemsProcessed(state.iterations());
  socket.close();
  if (state.thread_index() == 0) {
    delete server;
    delete runtime;
  }
}
BENCHMARK(BM_HttpSmallJsonKeepAlive)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// One message written to each of 16 server-side WebSockets; an iteration ends when
// every client has read it.
void BM_WebSocketBroadcast16(benchmark::State& state) {
  constexpr int kClients = 16;
  Runtime runtime(4);
  std::mutex mutex;
  std::vector<std::shared_ptr<WebSocket>> subscribers;
  HttpServer server(runtime.io().get_executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
    auto ws = co_await ex.accept_websocket();
    {
      std::lock_guard lock(mutex);
      subscribers.push_back(ws);
    }
    while (co_await ws->read()) {
    }
  });
  server.start();

  std::atomic<long> received{0};
  std::vector<std::shared_ptr<WebSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(
        runtime.run(ws_connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/events")));
    asio::co_spawn(
        runtime.io(),
        [ws = clients.back(), &received]() -> asio::awaitable<void> {
          while (co_await ws->read()) received.fetch_add(1, std::memory_order_relaxed);
        },
        asio::detached);
  }
  while (true) {
    std::lock_guard lock(mutex);
    if (subscribers.size() == kClients) break;
  }

  const std::string event(static_cast<std::size_t>(state.range(0)), 'e');
  long expected = 0;
  for (auto _ : state) {
    // Each subscriber's write queue takes the message; the sends run side by side.
    std::vector<std::future<void>> sends;
    for (auto& ws : subscribers) {
      sends.push_back(asio::co_spawn(runtime.io(), ws->write_text(event), asio::use_future));
    }
    for (auto& s : sends) s.get();
    expected += kClients;
    while (received.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kClients);
  state.SetBytesProcessed(state.iterations() * kClients * state.range(0));
  for (auto& ws : clients) runtime.run(ws->close());
  server.stop();
}
BENCHMARK(BM_WebSocketBroadcast16)->Arg(256)->Arg(16 * 1024)->UseRealTime();

}  // namespace
