// The loopback API measured from another process, as the front-end sees it: the server is
// the real router and WebSocket hub in a child process (bench-api-server), the clients live
// here. Figures: authenticated JSON requests per second over one kept-alive connection
// (alone, and while a hostile client holds 5,000 idle unauthenticated connections), the
// server's resident memory while 100 unauthenticated 50 MB uploads are sent, and /ws
// broadcast deliveries per second to 50 clients. Run by hand:
// build/<type>/bench/api_process/bench_api_process
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "util/fs.hpp"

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
  // The child's resident set size in MiB (VmRSS), 0 when unreadable.
  double rss_mib() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib / 1024.0;
  }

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

std::string health_request(const ServerProcess& server) {
  return "GET /api/system/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
         "\r\nx-nolva-token: " + server.token() + "\r\nAccept: application/json\r\n\r\n";
}

void run_requests(benchmark::State& st, const ServerProcess& server) {
  KeepAliveClient client(server.port());
  const std::string request = health_request(server);
  for (auto _ : st) {
    if (client.exchange(request) != 200 || client.body().front() != '{') {
      st.SkipWithError("unexpected answer");
      break;
    }
  }
  st.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_JsonRequestsOneConnection(benchmark::State& st) {
  ServerProcess server;
  run_requests(st, server);
}
BENCHMARK(BM_JsonRequestsOneConnection)->UseRealTime();

// Raw sockets for the hostile side: plain descriptors, many of them.
int connect_raw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
  return fd;
}

// Holds `count` idle connections that never send a byte, reopening those the server
// closes, until stopped.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, int count) : port_(port), fds_(count) {
    for (auto& fd : fds_) fd = connect_raw(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  long reopened() const { return reopened_; }

 private:
  void loop() {
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        ::close(fds_[i]);
        fds_[i] = connect_raw(port_);
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

void BM_JsonRequestsWhile5000IdleUnauthenticated(benchmark::State& st) {
  util::raise_open_file_limit();  // the flood's own descriptors
  ServerProcess server;
  IdleFlood flood(server.port(), 5000);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the flood land
  run_requests(st, server);
  st.counters["idle_reopened"] = static_cast<double>(flood.reopened());
  st.counters["server_rss_mib"] = server.rss_mib();
}
BENCHMARK(BM_JsonRequestsWhile5000IdleUnauthenticated)->UseRealTime();

// 100 clients without a token each announce a 50 MB upload and keep sending its body;
// the figure is the server's resident memory while they do (and before).
void BM_MemoryWith100UnauthenticatedUploads(benchmark::State& st) {
  constexpr int kClients = 100;
  constexpr std::size_t kUpload = 50u << 20;
  ServerProcess server;
  const double before = server.rss_mib();
  double peak = before;
  for (auto _ : st) {
    std::vector<int> fds;
    const std::string head = "POST /api/chat/send HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kUpload) + "\r\n\r\n";
    for (int i = 0; i < kClients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds.push_back(fd);
    }
    // Push body bytes on every connection for a while, as fast as the server takes them.
    const std::string chunk(64 * 1024, 'x');
    std::vector<std::size_t> sent(kClients, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < kClients; ++i) {
        if (sent[i] >= kUpload) continue;
        const auto n = ::send(fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<std::size_t>(n);
      }
      peak = std::max(peak, server.rss_mib());
    }
    for (const int fd : fds) ::close(fd);
  }
  st.counters["rss_before_mib"] = before;
  st.counters["rss_peak_mib"] = peak;
}
BENCHMARK(BM_MemoryWith100UnauthenticatedUploads)->UseRealTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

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
