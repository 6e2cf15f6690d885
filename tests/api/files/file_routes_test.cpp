#include "api/files/file_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
  for (const char* format : {R"("../x")", R"("png\u0000.sh")", R"("a/b")", R"("..")",
                             R"("p.ng")", R"("")", R"("png ")"}) {
    const auto refused = json_call("POST", "/api/files/save-clipboard",
                                   std::string(R"({"data":"AA==","format":)") + format + "}");
    EXPECT_EQ(refused.status, 400) << format;
  }
  // Only the first, valid image was written.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(fs::path(account_dir_) / "attachments")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

class ParseExportTest : public FileRoutesTest {
 protected:
  void SetUp() override {
    FileRoutesTest::SetUp();
    fs::create_directories(home_);
    fs::create_directories(config_home_);
  }
  net::HttpResponse parse(const fs::path& p) {
    return json_call("POST", "/api/files/parse",
                     bj::serialize(bj::object{{"filePath", p.string()}}));
  }
  net::HttpResponse export_csv(const std::string& body) {
    return json_call("POST", "/api/files/export-csv", body);
  }
  static std::string message(const net::HttpResponse& r) {
    return std::string(parse_body(r).at("message").as_string());
  }
  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path home_ = dir_ / "home";
  fs::path config_home_ = dir_ / "config";
  testing::ScopedEnv home_env_{"HOME", home_.c_str()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_home_.c_str()};
};

TEST_F(ParseExportTest, ParseAnswersTheTextAndTheChunkCount) {
  // Three paragraphs of 200 estimated tokens each: too large to share a 256-token chunk.
  const std::string para(800, 'a');
  const auto file = write(fs::path(account_dir_) / "docs" / "notes.txt",
                          para + "\n\n" + para + "\n\n\n\n" + para + "\n");
  auto r = parse(file);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, bj::serialize(
                        bj::object{{"text", para + "\n\n" + para + "\n\n" + para}, {"pages", 3}}));

  // A text under the chunk minimum still has its text, but no chunk.
  auto tiny = parse(write(fs::path(account_dir_) / "tiny.md", "# Hi\n"));
  ASSERT_EQ(tiny.status, 200) << tiny.body;
  EXPECT_EQ(tiny.body, R"({"text":"# Hi","pages":0})");
}

TEST_F(ParseExportTest, ParseReadsDocumentFormatsThroughTheirParsers) {
  struct Case {
    std::string name, content, text;
  };
  for (const auto& c : std::vector<Case>{
           {"prices.csv", "item,price\ntea,3\n",
            "## 表格 · prices.csv\n\n**prices.csv**\n\n| item | price |\n| --- | --- |\n| tea | 3 |"},
           {"page.html", "<html><body><nav>menu</nav><p>Hello <b>world</b></p></body></html>",
            "Hello **world**"}}) {
    auto r = parse(write(fs::path(account_dir_) / c.name, c.content));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(std::string(parse_body(r).at("text").as_string()), c.text) << c.name;
  }
}

TEST_F(ParseExportTest, ParseReadsOnlyFilesTheAccountMayRead) {
  const auto outside = write(dir_ / "outside" / "secret.txt", "secret text");
  fs::create_symlink(outside, fs::path(account_dir_) / "link.txt");
  const auto big = write(fs::path(account_dir_) / "big.txt", "");
  fs::resize_file(big, 52428801);  // sparse
  struct Case {
    fs::path path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {outside, 400, "路径不在允许范围(应用目录内或用户显式选定的文件)"},
      {fs::path(account_dir_) / "link.txt", 400,
       "路径不在允许范围(应用目录内或用户显式选定的文件)"},
      {fs::path(account_dir_) / "gone.txt", 404,
       "File not found: " + (fs::path(account_dir_) / "gone.txt").string()},
      {big, 500, "File too large: 52428801 bytes (max 52428800 bytes)"},
      {write(fs::path(account_dir_) / "a.zip", "PK"), 500,
       "压缩包（.zip）暂不支持，请解压后再上传"},
      {write(fs::path(account_dir_) / "bad.txt", "\xff\xfe"), 500,
       "Failed to parse \"" + (fs::canonical(account_dir_) / "bad.txt").string() +
           "\": Failed to read text file: \"" + (fs::canonical(account_dir_) / "bad.txt").string() +
           "\": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(message(r), c.message) << c.path;
  }

  // Picked by the user and registered for this account: readable.
  files::picked_paths().add("acc1", outside);
  ASSERT_EQ(json_call("POST", "/api/files/register",
                      bj::serialize(bj::object{{"localPath", outside.string()}}))
                .status,
            200);
  auto ok = parse(outside);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parse_body(ok).at("text"), "secret text");

  *auth_ = AuthView{false, "acc1"};
  auto refused = parse(outside);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(message(refused), "Not authenticated");
}

TEST_F(ParseExportTest, ExportWritesTheCsvFormIntoTheHomeFolderByDefault) {
  auto r = export_csv(
      R"({"headers":["name","note","n"],"rows":[["a,b","say \"hi\"",""],["tab\tx"," lead","multi\nline"]]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parse_body(r).as_object();
  const std::string name(body.at("filename").as_string());
  EXPECT_TRUE(name.starts_with("export_") && name.ends_with(".csv") && name.size() == 26) << name;
  EXPECT_EQ(body.at("rowCount"), 2);
  EXPECT_EQ(fs::path(std::string(body.at("filePath").as_string())), home_ / name);
  EXPECT_EQ(
      read_all(home_ / name),
      "\xEF\xBB\xBFname,note,n\n\"a,b\",\"say \"\"hi\"\"\",\n\"tab\tx\", lead,\"multi\nline\"\n");
  // Keys in their order, "filename" with a lower-case n.
  EXPECT_EQ(r.body.substr(0, 12), R"({"filePath":)");
}

TEST_F(ParseExportTest, ExportNeverReplacesOrFollowsWhatIsThere) {
  const auto downloads = home_ / "Downloads";
  fs::create_directories(downloads);
  write(config_home_ / "user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  const auto kept = write(downloads / "report.csv", "mine");
  const auto target = write(dir_ / "elsewhere.csv", "untouched");
  fs::create_symlink(target, downloads / "link.csv");

  struct Case {
    std::string filename, written;
  };
  for (const auto& c : std::vector<Case>{{"report.csv", "report_1.csv"},
                                         {"report.csv", "report_2.csv"},
                                         {"link.csv", "link_1.csv"},
                                         {"plain", "plain"}}) {
    auto r = export_csv(R"({"headers":["h"],"rows":[],"filename":")" + c.filename + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = parse_body(r);
    EXPECT_EQ(body.at("filename"), c.written.c_str());
    EXPECT_EQ(body.at("rowCount"), 0);
    EXPECT_EQ(read_all(downloads / c.written), "\xEF\xBB\xBFh\n");
  }
  EXPECT_EQ(read_all(kept), "mine");
  EXPECT_EQ(read_all(target), "untouched");
  EXPECT_TRUE(fs::is_symlink(downloads / "link.csv"));
}

TEST_F(ParseExportTest, ExportRefusesNamesThatAreNotPlainFileNames) {
  for (const auto* name : {"", ".", "..", "../x.csv", "a/b.csv", "a\\\\b.csv", "x\\u0000y.csv"}) {
    auto r = export_csv(R"({"headers":[],"rows":[],"filename":")" + std::string(name) + R"("})");
    EXPECT_EQ(r.status, 400) << name << " " << r.body;
  }
  EXPECT_TRUE(fs::is_empty(home_));
  EXPECT_EQ(export_csv(R"({"headers":[],"rows":[["x",1]]})").status, 422);

  *auth_ = AuthView{false, ""};
  auto r = export_csv(R"({"headers":[],"rows":[]})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(message(r), "Not authenticated");
}

}  // namespace
}  // namespace nolva::api::test
