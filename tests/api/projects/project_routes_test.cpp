#include <gtest/gtest.h>

#include <fstream>

#include "../api_fixture.hpp"
#include "db/conversations.hpp"
#include "db/projects.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

class ProjectRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    state_.auth = [this] { return *auth_; };
    start();
  }
  bj::value create(const std::string& body) {
    auto r = json_call("POST", "/api/projects", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_body(r);
  }
  std::shared_ptr<AuthView> auth_ = std::make_shared<AuthView>(AuthView{true, "acc1"});
};

TEST_F(ProjectRoutesTest, CreateListUpdateDelete) {
  auto first = create(R"({"name":"  Alpha  ","icon":"🚀"})");
  EXPECT_EQ(first.at("name"), "Alpha");
  EXPECT_EQ(first.at("identityId"), "acc1");
  EXPECT_EQ(first.at("sortKey"), 1);
  EXPECT_TRUE(first.at("rootPath").is_null());
  EXPECT_TRUE(std::string(first.at("id").as_string()).starts_with("prj_"));
  auto second = create(R"({"name":"Beta","rootPath":"   "})");
  EXPECT_EQ(second.at("sortKey"), 2);
  EXPECT_TRUE(second.at("rootPath").is_null());

  const std::string id(first.at("id").as_string());
  auto updated = json_call("PATCH", "/api/projects/" + id, R"({"status":"archived","name":"A2"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(parse_body(updated).at("name"), "A2");

  auto active = parse_body(call("GET", "/api/projects")).as_array();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].at("name"), "Beta");
  EXPECT_EQ(parse_body(call("GET", "/api/projects?includeArchived=true")).as_array().size(), 2u);
  EXPECT_EQ(call("GET", "/api/projects?includeArchived=yes").status, 400);

  auto removed = call("DELETE", "/api/projects/" + id);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"ok":true,"detachedConversations":0,"detachedTasks":0})");
  EXPECT_EQ(parse_body(call("GET", "/api/projects?includeArchived=true")).as_array().size(), 1u);
}

TEST_F(ProjectRoutesTest, RefusalsCarryTheirMessages) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/projects", R"({"name":"   "})", 400, "项目名不能为空"},
      {"POST", "/api/projects", R"({"name":"x","rootPath":"rel/dir"})", 400,
       "绑定路径必须是绝对路径"},
      {"POST", "/api/projects", R"({"name":"x","rootPath":"/no/such/dir"})", 400,
       "绑定路径不存在或不是文件夹: /no/such/dir"},
      {"PATCH", "/api/projects/prj_missing", "{}", 404, "project prj_missing not found"},
  };
  for (const auto& c : cases) {
    auto r = json_call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(parse_body(r).at("message"), c.message.c_str());
  }
}

TEST_F(ProjectRoutesTest, ProjectWithConversationsIsNotDeleted) {
  const std::string id(create(R"({"name":"Busy"})").at("id").as_string());
  const auto pool = state_.require_account().dbs.business;
  for (const auto* conv : {"ses_a", "ses_b"}) {
    db::conversations::upsert_chat_conversation_with_kind(pool, conv, "acc1", std::nullopt);
    auto conn = pool.get();
    db::projects::set_conversation_project(*conn, conv, id);
  }
  auto r = call("DELETE", "/api/projects/" + id);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_body(r).at("message"),
            "项目内还有 2 个会话,无法删除——请先把会话移到其他项目,或改用归档");
  EXPECT_EQ(parse_body(call("GET", "/api/projects")).as_array().size(), 1u);
}

TEST_F(ProjectRoutesTest, NotesDefaultToKnowledgeAndPinnedSortFirst) {
  const std::string id(create(R"({"name":"Notes"})").at("id").as_string());
  EXPECT_EQ(json_call("POST", "/api/projects/" + id + "/notes", R"({"textMd":"  "})").status, 400);
  auto a = parse_body(json_call("POST", "/api/projects/" + id + "/notes", R"({"textMd":" one "})"));
  EXPECT_EQ(a.at("kind"), "knowledge");
  EXPECT_EQ(a.at("textMd"), "one");
  EXPECT_EQ(a.at("createdBy"), "user");
  EXPECT_EQ(a.at("pinned"), false);
  auto b = parse_body(json_call("POST", "/api/projects/" + id + "/notes", R"({"textMd":"two"})"));
  const std::string a_id(a.at("id").as_string());
  ASSERT_EQ(
      json_call("PATCH", "/api/projects/" + id + "/notes/" + a_id, R"({"pinned":true})").status,
      200);
  auto notes = parse_body(call("GET", "/api/projects/" + id + "/notes")).as_array();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].at("id"), a.at("id"));
  EXPECT_EQ(call("DELETE", "/api/projects/" + id + "/notes/pn_unknown").status, 200);
}

TEST_F(ProjectRoutesTest, SignedOutIsRefusedOnEveryRoute) {
  const std::string id(create(R"({"name":"P"})").at("id").as_string());
  *auth_ = AuthView{false, "acc1"};
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/projects"},
                                                        {"GET", "/api/projects/" + id + "/notes"},
                                                        {"GET", "/api/projects/" + id + "/tasks"},
                                                        {"GET", "/api/projects/" + id + "/files"},
                                                        {"DELETE", "/api/projects/" + id}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(parse_body(r).at("message"), "Not authenticated");
  }
  *auth_ = AuthView{true, ""};
  EXPECT_EQ(parse_body(call("GET", "/api/projects")).at("message"), "No account");
}

TEST_F(ProjectRoutesTest, FolderViewsStayInsideTheProjectFolder) {
  const auto root = dir_ / "bound";
  std::filesystem::create_directories(root / "sub" / "node_modules");
  std::filesystem::create_directories(root / "a" / "b" / "c" / "d");
  { std::ofstream(root / "sub" / "x.txt") << "hello"; }
  { std::ofstream(root / ".hidden") << "h"; }
  { std::ofstream(root / "a" / "b" / "c" / "d" / "deep.txt") << "deep"; }
  { std::ofstream(dir_ / "outside.txt") << "secret"; }
  std::filesystem::create_symlink(dir_ / "outside.txt", root / "link.txt");
  const std::string id(
      create(R"({"name":"Bound","rootPath":")" + root.string() + R"("})").at("id").as_string());

  auto listing = parse_body(call("GET", "/api/projects/" + id + "/files"));
  std::vector<std::string> rels;
  for (const auto& e : listing.at("entries").as_array()) rels.emplace_back(e.at("rel").as_string());
  EXPECT_EQ(rels, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d", "sub", "sub/x.txt",
                                            "link.txt"}));
  EXPECT_EQ(listing.at("truncated"), false);

  auto file = parse_body(call("GET", "/api/projects/" + id + "/fs-file?rel=sub/x.txt&maxBytes=3"));
  EXPECT_EQ(file.at("content"), "hel");
  EXPECT_EQ(file.at("sizeBytes"), 5);
  for (const auto* rel : {"link.txt", "../outside.txt", "%2Fetc%2Fpasswd"}) {
    auto r = call("GET", "/api/projects/" + id + "/fs-file?rel=" + rel);
    EXPECT_EQ(r.status, 400) << rel;
    EXPECT_EQ(parse_body(r).at("message"), "路径越出项目目录,拒绝");
  }
  auto dir = call("GET", "/api/projects/" + id + "/fs-file?rel=");
  EXPECT_EQ(parse_body(dir).at("message"), "是目录,不是文件");
}

}  // namespace
}  // namespace nolva::api::test
