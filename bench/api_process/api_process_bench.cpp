// The loopback API measured from another process, as the front-end sees it: the server is
// the real router and WebSocket hub in a child process (bench-api-server), the clients live
// here. Figures: authenticated JSON requests per second over one kept-alive connection, and
// /ws broadcast deliveries per second to 50 clients. Run by hand:
// build/<type>/bench/api_process/bench_api_process
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/websocket.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace nolva;
namespace asio = boost::asio;

// The server child: its stdin takes commands, its stdout gives the port, the token and the
// answers. Killed and reaped on destruction.
class ServerProcess {
 public:
  ServerProcess() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(NOLVA_BENCH_API_SERVER, NOLVA_BENCH_API_SERVER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    commands_ = ::fdopen(in[1], "w");
    answers_ = ::fdopen(out[0], "r");
    std::istringstream first(read_line());
    first >> port_ >> token_;
    if (port_ == 0) throw std::runtime_error("the server did not start");
  }
  ~ServerProcess() {
    std::fclose(commands_);  // end of input: the server stops
    std::fclose(answers_);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // Sends one command and waits for its "ok".
  void command(const std::string& line) {
    std::fputs((line + "\n").c_str(), commands_);
    std::fflush(commands_);
    read_line();
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::string read_line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, answers_)) throw std::runtime_error("the server went away");
    return buf;
  }

  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
  std::uint16_t port_ = 0;
  std::string token_;
};

// One kept-alive HTTP/1.1 connection; answers are read by their Content-Length.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // The status code of the answer to `request`; its body is left in body().
  int exchange(const std::string& request) {
    asio::write(socket_, asio::buffer(request));
    const std::size_t head_end =
        asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n");
    const std::string_view head(pending_.data(), head_end);
    std::size_t length = 0;
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 18, 20)));
    }
    const int status = std::stoi(std::string(head.substr(9, 3)));
    if (pending_.size() < head_end + length) {
      asio::read(socket_, asio::dynamic_buffer(pending_),
                 asio::transfer_exactly(head_end + length - pending_.size()));
    }
    body_.assign(pending_, head_end, length);
    pending_.erase(0, head_end + length);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string pending_;
  std::string body_;
};

void BM_JsonRequestsOneConnection(benchmark::State& st) {
  ServerProcess server;
  KeepAliveClient client(server.port());
  const std::string request =
      "GET /api/system/health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-nolva-token: " + server.token() +
      "\r\nAccept: application/json\r\n\r\n";
  for (auto _ : st) {
    if (client.exchange(request) != 200 || client.body().front() != '{') {
      st.SkipWithError("unexpected answer");
      break;
    }
  }
  st.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JsonRequestsOneConnection)->UseRealTime();

asio::awaitable<void> count_frames(std::shared_ptr<net::WebSocket> ws,
                                   std::atomic<long>* received) {
  while (auto frame = co_await ws->read()) received->fetch_add(1, std::memory_order_relaxed);
}

// Waits until `received` reaches `target`; false after 10 s (a client lagged past the
// hub's ring and lost messages).
bool wait_for(const std::atomic<long>& received, long target) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.load(std::memory_order_relaxed) < target) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_WsBroadcastTo50Clients(benchmark::State& st) {
  constexpr int kClients = 50;
  constexpr int kBatch = 100;  // events per command, below the hub's ring of 256
  ServerProcess server;
  runtime::Runtime rt{runtime::RuntimeOptions{4, 1}};
  rt.start();
  std::vector<std::shared_ptr<net::WebSocket>> clients;
  std::atomic<long> received{0};
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?token=" + server.token();
  for (int i = 0; i < kClients; ++i) {
    auto ws = asio::co_spawn(rt.executor(), net::ws_connect(url), asio::use_future).get();
    clients.push_back(ws);
    asio::co_spawn(rt.executor(), count_frames(ws, &received), asio::detached);
  }
  // A connection subscribes to the hub just after its upgrade: send single events until
  // one reaches every client.
  for (;;) {
    const long before = received.load();
    server.command("broadcast 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (received.load() - before == kClients) break;
  }
  for (auto _ : st) {
    const long target = received.load() + static_cast<long>(kClients) * kBatch;
    server.command("broadcast " + std::to_string(kBatch));
    if (!wait_for(received, target)) {
      st.SkipWithError("deliveries lost");
      break;
    }
  }
  st.counters["deliveries_per_s"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * kClients * kBatch, benchmark::Counter::kIsRate);
  for (auto& c : clients) asio::co_spawn(rt.executor(), c->close(), asio::use_future).get();
}
BENCHMARK(BM_WsBroadcastTo50Clients)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
