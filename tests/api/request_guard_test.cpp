#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "api/request_origin.hpp"
#include "api/token.hpp"
#include "api_fixture.hpp"
#include "testing/raw_client.hpp"

namespace nolva::api::test {
namespace {

using RequestGuardTest = ApiTest;
using nolva::testing::RawClient;

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST_F(RequestGuardTest, BodiesAreJudgedOnTheHeadBeforeAnyOfThemIsRead) {
  start();
  const auto port = server_->port();
  struct Case {
    std::string path;
    bool token;
    std::size_t length;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/chat/send", false, kUploadBodyLimit, 401, "missing or invalid API token"},
      {"/api/files/upload", false, kUploadBodyLimit + 1, 401, "missing or invalid API token"},
      {"/api/config", false, 10, 401, "missing or invalid API token"},
      {"/api/chat/send", true, kUploadBodyLimit + 1, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"/api/config", true, kDefaultBodyLimit + 1, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"/api/js-pipelines/run", true, kPipelineBodyLimit + 1, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: " + host_of(port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(c.length) + "\r\n";
    if (c.token) head += "x-nolva-token: " + token_ + "\r\n";
    // Only the head goes out: the answer must not wait for the body.
    ASSERT_TRUE(client.send(head + "\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
    EXPECT_NE(response->head.find("access-control-allow-origin: *"), std::string::npos);
    EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(30))) << c.path;
  }
}

TEST_F(RequestGuardTest, HostAndOriginTable) {
  start();
  const auto port = server_->port();
  const std::string p = std::to_string(port);
  const std::string ws_headers =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string target;
    std::string headers;  // besides the token
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/system/health", "Host: 127.0.0.1:" + p + "\r\n", 200},
      {"/api/system/health", "Host: localhost:" + p + "\r\n", 200},
      {"/api/system/health", "Host: LOCALHOST:" + p + "\r\n", 200},
      {"/api/system/health", "Host: [::1]:" + p + "\r\n", 200},
      // A rebound name, a wrong port, no port, no Host at all.
      {"/api/system/health", "Host: attacker.example:" + p + "\r\n", 403},
      {"/api/system/health", "Host: 127.0.0.1.attacker.example:" + p + "\r\n", 403},
      {"/api/system/health", "Host: 127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1) + "\r\n",
       403},
      {"/api/system/health", "Host: 127.0.0.1\r\n", 403},
      {"/api/system/health", "", 403},
      // Origins matter on WebSocket upgrades.
      {"/ws", "Host: 127.0.0.1:" + p + "\r\nOrigin: https://attacker.example\r\n" + ws_headers,
       403},
      {"/ws", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost.attacker.example\r\n" +
                  ws_headers,
       403},
      {"/ws", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:5173\r\n" + ws_headers, 101},
      {"/ws", "Host: 127.0.0.1:" + p + "\r\nOrigin: nolva://localhost\r\n" + ws_headers, 101},
      {"/ws", "Host: 127.0.0.1:" + p + "\r\n" + ws_headers, 101},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\n" + c.headers +
                            "x-nolva-token: " + token_ + "\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response) << c.headers;
    EXPECT_EQ(response->status, c.status) << c.headers;
  }
}

TEST_F(RequestGuardTest, QueryTokenCountsOnlyWhereTheWebViewCannotSetHeaders) {
  start();
  const auto port = server_->port();
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string method;
    std::string path;
    bool with_upgrade;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"GET", "/ws", true, true},
      {"GET", "/ws", false, false},
      {"GET", "/api/system/health", true, false},
      {"GET", "/api/system/health", false, false},
      {"GET", "/api/files/local", true, false},
      {"GET", "/api/files/local", false, true},
      {"GET", "/api/vault/files/abc/blob", false, true},
      {"GET", "/api/vault/files/abc/meta", false, false},
      {"GET", "/api/rag/blobs/0f0f", false, true},
      {"POST", "/api/files/local", false, false},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.method + " " + c.path + "?token=" + token_ +
                            " HTTP/1.1\r\nHost: " + host_of(port) + "\r\n" +
                            (c.with_upgrade ? upgrade : std::string()) +
                            "Content-Length: 0\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status == 401, !c.accepted) << c.method << " " << c.path << " "
                                                    << response->status;
  }
}

// The bounds follow the open-file limit; a test of them sets a known one.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(RequestGuardTest, IdleUnauthenticatedConnectionsNeitherPileUpNorCrowdOutClients) {
  {
    FileLimit limit(1024);  // 512 connections, 256 of them untrusted
    start();
  }
  const auto port = server_->port();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A client with the token is served among them, again and again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/api/system/health").status, 200);
  // Every idle connection is closed, the oldest to make room and the rest soon after
  // (well before the two minutes a kept-alive connection gets).
  for (auto& client : idle) EXPECT_TRUE(client->closed_by_peer(std::chrono::seconds(60)));
}

TEST(RequestOrigin, LoopbackNames) {
  for (const char* yes : {"localhost", "LocalHost", "app.localhost", "127.0.0.1", "127.1.2.3",
                          "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  for (const char* no : {"localhost.example", "128.0.0.1", "127.0.0", "127.0.0.1.example",
                         "0.0.0.0", "[::2]", "", "evil-localhost"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
}

}  // namespace
}  // namespace nolva::api::test
