#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::net {
namespace {

std::string response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

TEST(HttpClient, PlainRequestsAndNon2xxStatuses) {
  std::string seen;
  RawHttpServer server([&](const std::string& req, int fd) {
    seen = req;
    const bool missing = req.starts_with("GET /missing");
    RawHttpServer::write_all(
        fd, missing ? response(404, "nope") : response(200, "hello", "X-Id: 7\r\n"));
  });
  const auto ok = perform({.method = "POST",
                           .url = server.url("/echo"),
                           .headers = {{"Authorization", "Bearer k"}},
                           .body = "{\"a\":1}"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(find_header(ok.headers, "x-id"), "7");
  EXPECT_NE(seen.find("POST /echo HTTP/1.1"), std::string::npos);
  EXPECT_NE(seen.find("Authorization: Bearer k"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("{\"a\":1}"));

  const auto missing = perform({.url = server.url("/missing")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");
}

TEST(HttpClient, StreamsChunksAfterAnnouncingTheResponse) {
  RawHttpServer server([](const std::string&, int fd) {
    RawHttpServer::write_all(fd,
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                             "Content-Type: text/event-stream\r\n\r\n");
    for (const std::string part : {"data: one\n\n", "data: two\n\n"}) {
      char size[16];
      snprintf(size, sizeof size, "%zx\r\n", part.size());
      RawHttpServer::write_all(fd, size + part + "\r\n");
    }
    RawHttpServer::write_all(fd, "0\r\n\r\n");
  });
  std::vector<std::string> events;
  StreamHandlers h;
  h.on_response = [&](int status, const Headers& headers) {
    events.push_back("status " + std::to_string(status) + " " +
                     std::string(find_header(headers, "content-type").value_or("")));
  };
  std::string body;
  h.on_chunk = [&](std::string_view c) {
    body += c;
    return true;
  };
  const auto r = perform({.url = server.url()}, &h);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "status 200 text/event-stream");
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(r.body.empty());
}

// The server sends one chunk and then holds the connection until released.
class HangingServer {
 public:
  HangingServer()
      : server_([this](const std::string&, int fd) {
          RawHttpServer::write_all(
              fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return released_; });
        }) {}
  ~HangingServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  RawHttpServer server_;
};

TEST(HttpClient, CancellingTheTokenFromAnotherThreadStopsAStalledStreamAtOnce) {
  HangingServer server;
  runtime::CancellationToken parent;
  const auto token = parent.child();  // cancelled through its parent, as a run's would be
  std::mutex mu;
  std::condition_variable cv;
  bool first_chunk = false;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_chunk; });
    cancelled_at = std::chrono::steady_clock::now();
    parent.cancel();
  });
  StreamHandlers h;
  h.on_chunk = [&](std::string_view chunk) {
    EXPECT_EQ(chunk, "first");
    {
      std::lock_guard lock(mu);
      first_chunk = true;
    }
    cv.notify_all();
    return true;  // the stream then stalls; only the token can end it
  };
  try {
    perform({.url = server.url(), .timeout = std::chrono::seconds(120)}, &h, &token);
    ADD_FAILURE() << "expected cancellation";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
  }
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  // The wait for the socket is woken by the cancellation, not by the next poll; the bound
  // only keeps a loaded machine from failing the test.
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(5));
}

TEST(HttpClient, AnAlreadyCancelledTokenStartsNothing) {
  std::atomic<int> requests{0};
  RawHttpServer server([&](const std::string&, int fd) {
    ++requests;
    RawHttpServer::write_all(fd, response(200, "ok"));
  });
  runtime::CancellationToken token;
  token.cancel();
  try {
    perform({.url = server.url()}, nullptr, &token);
    ADD_FAILURE() << "expected cancellation";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
  }
  runtime::CancellationToken live;
  EXPECT_EQ(perform({.url = server.url()}, nullptr, &live).body, "ok");
  EXPECT_EQ(requests.load(), 1);
}

TEST(HttpClient, HandlerCanAbortTheTransfer) {
  HangingServer server;
  StreamHandlers h;
  h.on_chunk = [](std::string_view) { return false; };
  try {
    perform({.url = server.url()}, &h);
    FAIL() << "expected cancellation";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
  }
}

TEST(HttpClient, TransportFailuresHaveKinds) {
  {
    HangingServer server;
    try {
      perform({.url = server.url(), .timeout = std::chrono::milliseconds(300)});
      FAIL();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
    }
  }
  int closed_port;
  {
    RawHttpServer gone([](const std::string&, int) {});
    closed_port = gone.port();
  }
  try {
    perform({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Connect) << e.what();
  }
  // A body that ends before its announced length is broken, never a short success.
  RawHttpServer cut([](const std::string&, int fd) {
    RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  try {
    perform({.url = cut.url()});
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Protocol) << e.what();
  }
}

TEST(HttpClient, ProxyIsUsedForRemoteHostsButNeverForLoopback) {
  std::string proxied;
  RawHttpServer proxy([&](const std::string& req, int fd) {
    proxied = req.substr(0, req.find("\r\n"));
    RawHttpServer::write_all(fd, response(200, "via proxy"));
  });
  const auto r = perform({.url = "http://remote.invalid/x", .proxy = proxy.url()});
  EXPECT_EQ(r.body, "via proxy");
  EXPECT_EQ(proxied, "GET http://remote.invalid/x HTTP/1.1");

  // An environment proxy that points nowhere must not affect loopback requests.
  RawHttpServer direct(
      [](const std::string&, int fd) { RawHttpServer::write_all(fd, response(200, "direct")); });
  testing::ScopedEnv env1("http_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv env2("NO_PROXY", nullptr);
  testing::ScopedEnv env3("no_proxy", nullptr);
  EXPECT_EQ(perform({.url = direct.url()}).body, "direct");
  EXPECT_EQ(perform({.url = direct.url(), .proxy = "http://127.0.0.1:9"}).body, "direct");
}

TEST(HttpClient, LoopbackDetection) {
  EXPECT_TRUE(is_loopback_url("http://localhost:8080/a"));
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1/"));
  EXPECT_TRUE(is_loopback_url("http://127.8.9.1/"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:9/"));
  EXPECT_FALSE(is_loopback_url("https://api.example.com/"));
  EXPECT_FALSE(is_loopback_url("http://127.0.0.1.example.com/"));
  EXPECT_FALSE(is_loopback_url("not a url"));
}

}  // namespace
}  // namespace nolva::net
