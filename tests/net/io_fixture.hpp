#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nolva::net::test {

// An io_context run by a few threads for the life of the fixture, like the
// application's runtime.
class IoThreads {
 public:
  explicit IoThreads(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the io_context and waits for it from the calling (non-io) thread.
  // The bound only guards against a hang.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  // Lets every pending operation finish and waits until the context runs dry: true
  // when nothing was left running (no leaked connection or timer) within `bound`.
  bool drain(std::chrono::seconds bound = std::chrono::seconds(30)) {
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!io_.stopped()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A blocking HTTP/1.1 client on one TCP connection, for what curl hides: several
// requests on one connection, hand-made bodies, seeing the connection close.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Reads one response with a Content-Length body; nullopt when the connection ends.
  std::optional<Response> read_response() {
    boost::system::error_code ec;
    const auto head_size =
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    Response r;
    r.head = buffer_.substr(0, head_size);
    buffer_.erase(0, head_size);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 15));
    }
    if (buffer_.size() < length) {
      std::string rest(length - buffer_.size(), '\0');
      boost::asio::read(socket_, boost::asio::buffer(rest), ec);
      if (ec) return std::nullopt;
      buffer_ += rest;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // Whether the server closed the connection (reads until end of stream).
  bool closed_by_peer() {
    boost::system::error_code ec;
    char c;
    while (!ec) boost::asio::read(socket_, boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;  // bytes read past the last response
};

}  // namespace nolva::net::test
