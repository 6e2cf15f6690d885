#include "api/files/file_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../api_fixture.hpp"
#include "api/files/local_paths.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

class FileRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    files::picked_paths().switch_account("");
    files::registered_paths().switch_account("");
    mount_account();
    state_.auth = [this] { return *auth_; };
    outside_ = dir_ / "outside";
    fs::create_directories(outside_);
    start();
  }
  fs::path write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  net::HttpResponse do_register(const fs::path& p) {
    return json_call("POST", "/api/files/register",
                     bj::serialize(bj::object{{"localPath", p.string()}}));
  }
  net::HttpResponse local(const fs::path& p) {
    return call("GET", "/api/files/local?path=" + url_encode(p.string()));
  }
  std::shared_ptr<AuthView> auth_ = std::make_shared<AuthView>(AuthView{true, "acc1"});
  fs::path outside_;
};

TEST_F(FileRoutesTest, RegisterRefusesPathsTheUserDidNotPick) {
  const auto secret = write(outside_ / "notes.txt", "secret");
  auto refused = do_register(secret);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(local(secret).status, 403);

  // Picked in a dialog for this account: registered, then served.
  files::picked_paths().add("acc1", secret);
  auto ok = do_register(secret);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"localPath":")" + secret.string() +
                         R"(","fileName":"notes.txt","mimeType":"text/plain; charset=utf-8",)"
                         R"("mediaType":"document","size":6})");
  auto served = local(secret);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "secret");

  // Another account neither inherits the picks nor the registrations.
  *auth_ = AuthView{true, "acc2"};
  EXPECT_EQ(do_register(secret).status, 403);
  EXPECT_EQ(local(secret).status, 403);
}

TEST_F(FileRoutesTest, RegisterChecksFileAndType) {
  struct Case {
    std::string name;
    std::size_t size;
    int status;
    std::string expect;  // message, or "mimeType|mediaType"
  };
  const std::vector<Case> cases = {
      {"Photo.PNG", 3, 200, "image/png|image"},
      {"main.py", 3, 200, "application/octet-stream|document"},
      {"noext", 3, 400, "不支持的文件格式: ."},
      {"big.txt", 52428801, 400, "文件超过 50MB 限制 (当前: 50.0MB)"},
      {"edge.txt", 52428800, 200, "text/plain; charset=utf-8|document"},
  };
  for (const auto& c : cases) {
    const auto p = fs::path(account_dir_) / "in" / c.name;
    write(p, "abc");
    fs::resize_file(p, c.size);  // sparse
    auto r = do_register(p);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    auto body = parse_body(r).as_object();
    if (c.status == 200) {
      EXPECT_EQ(std::string(body.at("mimeType").as_string()) + "|" +
                    std::string(body.at("mediaType").as_string()),
                c.expect);
    } else {
      EXPECT_EQ(body.at("message"), c.expect.c_str());
    }
  }
  EXPECT_EQ(parse_body(do_register(fs::path(account_dir_))).at("message"), "路径不是文件");
  EXPECT_EQ(do_register(fs::path(account_dir_) / "missing.txt").status, 404);
}

TEST_F(FileRoutesTest, LocalStreamsAllowedFilesWithinTheSizeLimit) {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const auto inside = write(fs::path(account_dir_) / "attachments" / "ab" / "blob.pdf", content);
  auto r = local(fs::path(account_dir_) / "attachments" / ".." / "attachments" / "ab" / "blob.pdf");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  bool typed = false;
  for (const auto& [k, v] : r.headers)
    if (k == "content-type" || k == "Content-Type") typed = v == "application/pdf";
  EXPECT_TRUE(typed);

  // A link inside the data directory that leads outside it is judged by its target.
  const auto secret = write(outside_ / "s.txt", "x");
  fs::create_symlink(secret, fs::path(account_dir_) / "link.txt");
  auto link = local(fs::path(account_dir_) / "link.txt");
  EXPECT_EQ(link.status, 403);
  EXPECT_EQ(parse_body(link).at("message"), "禁止访问:该路径不在允许的应用目录内");

  const auto huge = fs::path(account_dir_) / "huge.bin";
  write(huge, "");
  fs::resize_file(huge, files::kMaxServedBytes + 1);  // sparse
  EXPECT_EQ(local(huge).status, 400);
  EXPECT_EQ(local(fs::path(account_dir_) / "gone.txt").status, 404);
}

TEST_F(FileRoutesTest, ClipboardImageIsSavedUnderAttachments) {
  auto r = json_call("POST", "/api/files/save-clipboard",
                     R"({"data":"data:image/png;base64,iVBORw0KGgo="})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parse_body(r);
  const fs::path saved(std::string(body.at("localPath").as_string()));
  EXPECT_EQ(saved.parent_path(), fs::path(account_dir_) / "attachments");
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(body.at("size"), 8);
  EXPECT_EQ(json_call("POST", "/api/files/save-clipboard", R"({"data":"iVBORw0KGgo"})").status,
            400);
  EXPECT_EQ(
      json_call("POST", "/api/files/save-clipboard", R"({"data":"AA==","format":"../x"})").status,
      400);
}

}  // namespace
}  // namespace nolva::api::test
