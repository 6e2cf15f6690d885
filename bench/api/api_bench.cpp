// Loopback API throughput: an authenticated JSON route over one kept-alive connection,
// and the fan-out of hub broadcasts to 50 /ws clients.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "api/router.hpp"
#include "api/server.hpp"
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "util/ids.hpp"

namespace {

using namespace nolva;
namespace asio = boost::asio;

struct Server {
  runtime::Runtime rt{runtime::RuntimeOptions{4, 4}};
  std::string token = util::uuid_v4();
  api::ApiState state;
  std::unique_ptr<api::ApiServer> server;

  Server() {
    rt.start();
    state.api_token = [t = token]() -> std::optional<std::string> { return t; };
    server = std::make_unique<api::ApiServer>(rt.executor(), state, api::create_router());
  }
  ~Server() { server->stop(); }
};

void BM_AuthenticatedJsonRoute(benchmark::State& st) {
  Server s;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), s.server->port()});
  const std::string request =
      "GET /api/system/health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-nolva-token: " + s.token +
      "\r\n\r\n";
  std::string buffer;
  for (auto _ : st) {
    asio::write(sock, asio::buffer(request));
    const auto head = asio::read_until(sock, asio::dynamic_buffer(buffer), "\r\n\r\n");
    const auto at = buffer.find("Content-Length: ");
    const auto length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
    if (buffer.size() < head + length) {
      asio::read(sock, asio::dynamic_buffer(buffer),
                 asio::transfer_exactly(head + length - buffer.size()));
    }
    buffer.erase(0, head + length);
  }
  st.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuthenticatedJsonRoute)->UseRealTime();

asio::awaitable<void> drain(std::shared_ptr<net::WebSocket> ws, std::atomic<long>* received) {
  while (auto frame = co_await ws->read()) received->fetch_add(1);
}

void BM_BroadcastFanOut50(benchmark::State& st) {
  constexpr int kClients = 50;
  constexpr int kBatch = 100;  // messages per iteration, under the hub's ring of 256
  Server s;
  std::vector<std::shared_ptr<net::WebSocket>> clients;
  std::atomic<long> received{0};
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(s.server->port()) + "/ws?token=" + s.token;
  for (int i = 0; i < kClients; ++i) {
    auto ws = asio::co_spawn(s.rt.executor(), net::ws_connect(url), asio::use_future).get();
    clients.push_back(ws);
    asio::co_spawn(s.rt.executor(), drain(ws, &received), asio::detached);
  }
  // Every connection subscribes right after its upgrade; wait until all take messages.
  while (true) {
    const long before = received.load();
    s.state.hub->broadcast("global", ws::WsMessage::bare("AccountUnmounted"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (received.load() - before == kClients) break;
  }
  const auto payload =
      boost::json::object{{"task_id", "t1"}, {"event_type", "progress"}, {"ts_ms", 1}};
  for (auto _ : st) {
    const long target = received.load() + static_cast<long>(kClients) * kBatch;
    for (int i = 0; i < kBatch; ++i)
      s.state.hub->broadcast("global", ws::WsMessage::of("TaskEvent", payload));
    while (received.load() < target) std::this_thread::yield();
  }
  st.counters["deliveries_per_s"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * kClients * kBatch, benchmark::Counter::kIsRate);
  for (auto& c : clients) {
    asio::co_spawn(s.rt.executor(), c->close(), asio::use_future).get();
  }
}
BENCHMARK(BM_BroadcastFanOut50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
