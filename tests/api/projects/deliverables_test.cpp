#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../api_fixture.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DeliverablesTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    state_.auth = [this] { return *auth_; };
    start();
  }
  std::string create(const std::string& body) {
    auto r = json_call("POST", "/api/projects", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse_body(r).at("id").as_string());
  }
  fs::path shelf(const std::string& id) const {
    return fs::path(account_dir_) / "projects" / id / "deliverables";
  }
  static fs::path write(const fs::path& p, const std::string& content, int age_s = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p;
  }
  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  net::HttpResponse remove(const std::string& id, const std::string& query) {
    return call("DELETE", "/api/projects/" + id + "/deliverables?" + query);
  }
  static std::string message(const net::HttpResponse& r) {
    return std::string(parse_body(r).at("message").as_string());
  }

  std::shared_ptr<AuthView> auth_ = std::make_shared<AuthView>(AuthView{true, "acc1"});
};

constexpr const char* kManifest = R"({
  "entries": [
    {"key": "a/b", "version": 1, "file": "a_b_0468cf61/a_b_0468cf61-v1.txt", "published_at": 5},
    {"key": "Report", "version": 3, "file": "Report/Report-v3.md", "source_task_id": "task_1",
     "published_by": "agent_x", "published_at": 1700000000000, "extra": true},
    {"key": "Other", "version": 3, "file": "Report/Report-v3.md", "published_at": 9}
  ]
})";

TEST_F(DeliverablesTest, ListingJoinsVersionFilesWithTheirPublicationNotes) {
  const auto id = create(R"({"name":"P"})");
  const auto dir = shelf(id);
  write(dir / "Report" / "Report-v1.md", "one", 300);
  write(dir / "Report" / "Report-v10.md", "ten!", 100);
  write(dir / "Report" / "Report-v3.md", "three", 200);
  write(dir / "Report" / "Report-v2", "no extension", 50);
  write(dir / "Report" / "notes.md", "not a version", 50);
  fs::create_symlink(dir / "Report" / "Report-v1.md", dir / "Report" / "Report-v11.md");
  write(dir / "a_b_0468cf61" / "a_b_0468cf61-v1.txt", "x", 10);
  write(dir / ".trash" / ".trash-v1.md", "hidden", 0);
  write(dir / "empty" / "readme.md", "no versions", 0);
  write(dir / "loose-v1.md", "a file, not a key folder", 0);
  write(dir / ".manifest.json", kManifest);

  auto r = call("GET", "/api/projects/" + id + "/deliverables");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parse_body(r).as_object();
  EXPECT_EQ(body.at("root"), (fs::path(account_dir_) / "projects" / id).string().c_str());
  const auto& items = body.at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << r.body;
  // Newest first by their highest version's time.
  EXPECT_EQ(items[0].at("key"), "a/b");
  EXPECT_EQ(items[0].at("seg"), "a_b_0468cf61");
  const auto& report = items[1].as_object();
  EXPECT_EQ(report.at("key"), "Report");
  std::vector<std::int64_t> versions;
  for (const auto& v : report.at("versions").as_array())
    versions.push_back(v.at("version").as_int64());
  EXPECT_EQ(versions, (std::vector<std::int64_t>{10, 3, 1}));
  auto v3 = report.at("versions").as_array()[1].as_object();
  EXPECT_GT(v3.at("modifiedAt").as_int64(), 0);
  v3["modifiedAt"] = 0;
  EXPECT_EQ(
      bj::serialize(v3),
      R"({"version":3,"rel":"deliverables/Report/Report-v3.md","name":"Report-v3.md",)"
      R"("ext":"md","sizeBytes":5,"modifiedAt":0,"sourceTaskId":"task_1","publishedBy":"agent_x",)"
      R"("publishedAt":1700000000000})");
  const auto& v10 = report.at("versions").as_array()[0];
  EXPECT_TRUE(v10.at("sourceTaskId").is_null());
  EXPECT_TRUE(v10.at("publishedAt").is_null());

  // The rel is readable through the file view.
  auto file = call("GET", "/api/projects/" + id + "/fs-file?rel=deliverables/Report/Report-v3.md");
  EXPECT_EQ(parse_body(file).at("content"), "three");

  // An unreadable manifest only loses the notes.
  write(dir / ".manifest.json", "{not json");
  auto plain = parse_body(call("GET", "/api/projects/" + id + "/deliverables"));
  EXPECT_EQ(plain.at("items").as_array()[0].at("key"), "a_b_0468cf61");
}

TEST_F(DeliverablesTest, MissingFolderOrProject) {
  const auto id = create(R"({"name":"Fresh"})");
  EXPECT_EQ(parse_body(call("GET", "/api/projects/" + id + "/deliverables")).at("items"),
            bj::array());
  EXPECT_EQ(parse_body(call("GET", "/api/projects/" + id + "/files")).at("entries"), bj::array());
  auto file = call("GET", "/api/projects/" + id + "/fs-file?rel=x.txt");
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(message(file), "项目目录不存在");

  auto missing = call("GET", "/api/projects/prj_none/deliverables");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message(missing), "project prj_none not found");
}

TEST_F(DeliverablesTest, DeleteRemovesVersionFilesAndTheirManifestEntries) {
  const auto id = create(R"({"name":"P"})");
  const auto dir = shelf(id);
  write(dir / "Report" / "Report-v1.md", "1");
  write(dir / "Report" / "Report-v2.md", "2");
  write(dir / "Keep" / "Keep-v1.md", "k");
  write(dir / ".manifest.json",
        R"({"entries":[{"key":"Report","version":1,"file":"Report/Report-v1.md","published_at":1},)"
        R"({"key":"Report","version":2,"file":"Report/Report-v2.md","published_at":2},)"
        R"({"key":"Keep","version":1,"file":"Keep/Keep-v1.md","published_at":3}]})");

  struct Case {
    std::string query;
    int status;
    std::string body_or_message;
  };
  const std::vector<Case> cases = {
      {"key=Report&version=2", 200, R"({"ok":true,"filesRemoved":1})"},
      {"key=Report&version=2", 500, "交付物「Report」在盘上没有对应版本文件,无法删除"},
      {"key=Report", 200, R"({"ok":true,"filesRemoved":1})"},
      {"key=Nothing", 500, "交付物「Nothing」在盘上没有对应版本文件,无法删除"},
      {"version=1", 400, "Failed to deserialize query string: missing field `key`"},
      {"key=Report&version=two", 400, "Failed to deserialize query string: version: invalid digit"},
  };
  for (const auto& c : cases) {
    auto r = remove(id, c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200)
      EXPECT_EQ(r.body, c.body_or_message) << c.query;
    else if (c.status == 500)
      EXPECT_EQ(message(r), c.body_or_message) << c.query;
    else
      EXPECT_EQ(r.body, c.body_or_message) << c.query;
  }
  EXPECT_FALSE(fs::exists(dir / "Report"));
  EXPECT_EQ(read_all(dir / "Keep" / "Keep-v1.md"), "k");
  auto manifest = bj::parse(read_all(dir / ".manifest.json"));
  ASSERT_EQ(manifest.at("entries").as_array().size(), 1u);
  EXPECT_EQ(manifest.at("entries").as_array()[0].at("key"), "Keep");

  auto unknown = remove("prj_none", "key=Report");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(message(unknown), "项目 prj_none 不存在");
}

TEST_F(DeliverablesTest, DeleteStaysInsideTheProjectsDeliverablesFolder) {
  const auto bound = dir_ / "bound";
  fs::create_directories(bound);
  const auto id = create(R"({"name":"B","rootPath":")" + bound.string() + R"("})");
  const auto dir = bound / "deliverables";
  write(dir / "Mine" / "Mine-v1.md", "m");
  const auto outside = dir_ / "outside";
  write(outside / "Linked-v1.md", "not the project's");
  fs::create_symlink(outside, dir / "Linked");
  write(dir / ".-v1.md", "dot key");
  // A key that climbs out is hashed into a segment of its own.
  write(bound / "x-v1.md", "above the shelf");

  auto linked = remove(id, "key=Linked");
  EXPECT_EQ(linked.status, 500);
  EXPECT_TRUE(message(linked).starts_with("refusing to touch path outside store root: "))
      << linked.body;
  EXPECT_EQ(read_all(outside / "Linked-v1.md"), "not the project's");
  EXPECT_TRUE(fs::is_symlink(dir / "Linked"));

  auto dot = remove(id, "key=.");
  EXPECT_EQ(dot.status, 500);
  EXPECT_EQ(message(dot), "rel 含非法段 `.`");
  EXPECT_TRUE(fs::exists(dir / ".-v1.md"));

  EXPECT_EQ(remove(id, "key=..%2Fx").status, 500);
  EXPECT_TRUE(fs::exists(bound / "x-v1.md"));

  // The bound folder's own shelf is the one deleted from.
  EXPECT_EQ(remove(id, "key=Mine").body, R"({"ok":true,"filesRemoved":1})");
  EXPECT_FALSE(fs::exists(dir / "Mine"));
}

TEST_F(DeliverablesTest, SignedOutIsRefused) {
  const auto id = create(R"({"name":"P"})");
  *auth_ = AuthView{false, "acc1"};
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/projects/" + id + "/deliverables"},
           {"DELETE", "/api/projects/" + id + "/deliverables?key=a"},
           {"GET", "/api/projects/" + id + "/entities"}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(message(r), "Not authenticated");
  }
}

}  // namespace
}  // namespace nolva::api::test
