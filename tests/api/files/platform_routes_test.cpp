#include "api/files/platform_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../api_fixture.hpp"
#include "api/files/local_paths.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A platform double that records what the routes asked of it.
class FakePlatform : public files::PlatformFiles {
 public:
  boost::asio::awaitable<bj::value> post(std::string path, bj::value body) override {
    calls.push_back("POST " + path + " " + bj::serialize(body));
    co_return presign_reply;
  }
  boost::asio::awaitable<bj::value> get(std::string path) override {
    calls.push_back("GET " + path);
    co_return bj::object{{"get_url", "https://cdn.example/obj"}};
  }
  boost::asio::awaitable<void> put_external(std::string url, std::string bytes,
                                            std::string type) override {
    calls.push_back("PUT " + url + " " + type + " " + bytes);
    co_return;
  }
  boost::asio::awaitable<std::string> get_raw(std::string path) override {
    calls.push_back("RAW " + path);
    co_return std::string("PNGDATA");
  }
  std::vector<std::string> calls;
  bj::value presign_reply =
      bj::object{{"put_url", "https://store.example/up?sig=1"}, {"key", "a/b"}};
};

class PlatformRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    files::picked_paths().switch_account("");
    mount_account();
    state_.auth = [] { return AuthView{true, "acc1"}; };
    files::platform_files_slot().set(fake_);
    start();
  }
  void TearDown() override { files::platform_files_slot().set(nullptr); }
  std::shared_ptr<FakePlatform> fake_ = std::make_shared<FakePlatform>();
};

TEST_F(PlatformRoutesTest, UploadPresignsPutsAndAnswersTheDownloadLink) {
  const auto file = fs::path(account_dir_) / "doc.md";
  std::ofstream(file) << "# hi";
  auto r = json_call("POST", "/api/files/upload-attachment",
                     bj::serialize(bj::object{{"localPath", file.string()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"url":"https://cdn.example/obj","key":"a/b","fileName":"doc.md",)"
            R"("mimeType":"text/markdown; charset=utf-8","mediaType":"document","size":4})");
  ASSERT_EQ(fake_->calls.size(), 3u);
  EXPECT_EQ(
      fake_->calls[0],
      R"(POST /files/presign-upload {"filename":"doc.md","content_type":"text/markdown; charset=utf-8","size_bytes":4,"purpose":"attachment"})");
  EXPECT_EQ(fake_->calls[1],
            "PUT https://store.example/up?sig=1 text/markdown; charset=utf-8 # hi");
  EXPECT_EQ(fake_->calls[2], "GET /files/YS9i/download?format=json");
}

TEST_F(PlatformRoutesTest, UploadRefusesUnpickedFilesAndBadStorageLinks) {
  const auto outside = dir_ / "secret.txt";
  std::ofstream(outside) << "s";
  auto refused = json_call("POST", "/api/files/upload-attachment",
                           bj::serialize(bj::object{{"localPath", outside.string()}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(fake_->calls.empty());

  files::picked_paths().add("acc1", outside);
  fake_->presign_reply = bj::object{{"put_url", "file:///etc/passwd"}, {"key", "k"}};
  auto scheme = json_call("POST", "/api/files/upload-attachment",
                          bj::serialize(bj::object{{"localPath", outside.string()}}));
  EXPECT_EQ(scheme.status, 403);
  EXPECT_EQ(parse_body(scheme).at("message"), "禁止的 URL scheme: file");
  fake_->presign_reply = bj::object{{"key", "k"}};
  auto missing = json_call("POST", "/api/files/upload-attachment",
                           bj::serialize(bj::object{{"localPath", outside.string()}}));
  EXPECT_EQ(parse_body(missing).at("message"), "presign 未返回 put_url");
}

TEST_F(PlatformRoutesTest, RefreshDerivesTheKeyAndPreviewIsTyped) {
  struct Case {
    std::string body;
    int status;
    std::string expect;  // the GET path asked, or the error message
  };
  const std::vector<Case> cases = {
      {R"({"key":"  a/b  "})", 200, "GET /files/YS9i/download?format=json"},
      {R"({"url":"https://store.example//a%2Fb?x=1"})", 200,
       "GET /files/YS9i/download?format=json"},
      {R"({"url":"https://store.example/"})", 400, "URL 中没有对象 key"},
      {R"({})", 400, "需提供 url 或 key"},
  };
  for (const auto& c : cases) {
    fake_->calls.clear();
    auto r = json_call("POST", "/api/files/refresh-url", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      ASSERT_EQ(fake_->calls.size(), 1u);
      EXPECT_EQ(fake_->calls[0], c.expect);
    } else {
      EXPECT_EQ(parse_body(r).at("message"), c.expect.c_str());
    }
  }
  auto preview = call("GET", "/api/files/preview?url=%2Ffiles%2Fx.PNG%3Fv%3D2");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, "PNGDATA");
  bool typed = false;
  for (const auto& [k, v] : preview.headers)
    if (k == "content-type" || k == "Content-Type") typed = v == "image/png";
  EXPECT_TRUE(typed);
}

}  // namespace
}  // namespace nolva::api::test
