#include <gtest/gtest.h>

#include <fstream>

#include "api/storage_routes.hpp"
#include "api_fixture.hpp"
#include "db/conversations.hpp"
#include "util/chosen_paths.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::api::test {
namespace {

namespace fs = std::filesystem;
namespace conv = db::conversations;

class StorageTest : public ApiTest {
 protected:
  StorageTest() {
    state_.auth = [] { return AuthView{true, "me"}; };
    mount_account();
    start();
  }

  db::DbPool business() { return state_.account()->dbs.business; }

  void chat(const std::string& id, std::optional<std::string> title,
            std::vector<std::pair<std::string, std::string>> messages) {
    conv::upsert_chat_conversation_with_kind(business(), id, "me", title);
    for (const auto& [role, content] : messages) {
      conv::NewMessageRecord m;
      m.kind = "message";
      m.role = role;
      m.content = content;
      m.created_at = 1'700'000'000'123;
      conv::append_message(business(), id, m);
    }
  }

  net::HttpResponse post(const std::string& path, const std::string& body) {
    return json_call("POST", "/api/storage" + path, body);
  }

  fs::path exports() const { return config::export_folder(account_dir_); }
};

TEST_F(StorageTest, ExportWritesNewGeneratedFilesInsideTheExportFolder) {
  chat("ses_1", "hello", {{"user", "hi"}, {"assistant", "a,\"b\"\nc"}});
  chat("ses_2", std::nullopt, {});

  auto first = post("/export", R"({"dataType":"sessions","format":"json"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const fs::path a = std::string(parse_body(first).at("filePath").as_string());
  EXPECT_EQ(fs::canonical(a.parent_path()), fs::canonical(exports()));
  EXPECT_TRUE(a.filename().string().starts_with("nolvaai_sessions_"));
  const auto sessions = boost::json::parse(util::read_file(a));
  ASSERT_EQ(sessions.as_array().size(), 2u);
  const auto& with_messages = sessions.at(0).at("id") == "ses_1" ? sessions.at(0) : sessions.at(1);
  EXPECT_EQ(with_messages.at("title"), "hello");
  EXPECT_EQ(with_messages.at("messages").at(0).at("created_at"), "2023-11-14T22:13:20.123+00:00");

  // Within the same second the generated name repeats: the earlier file is kept.
  const std::string before = util::read_file(a);
  auto second = post("/export", R"({"dataType":"sessions","format":"json"})");
  ASSERT_EQ(second.status, 200);
  const fs::path b = std::string(parse_body(second).at("filePath").as_string());
  EXPECT_NE(a, b);
  EXPECT_EQ(util::read_file(a), before);

  auto csv = post("/export", R"({"dataType":"conversations","format":"csv"})");
  ASSERT_EQ(csv.status, 200) << csv.body;
  const std::string text = util::read_file(std::string(parse_body(csv).at("filePath").as_string()));
  EXPECT_TRUE(
      text.starts_with("\xEF\xBB\xBF"
                       "conversation_id,title,conversation_created,role,content,message_time\r\n"));
  EXPECT_NE(text.find("\"a,\"\"b\"\"\nc\""), std::string::npos);
  EXPECT_NE(text.find("ses_2,,"), std::string::npos);  // a conversation without messages

  auto usage = parse_body(call("GET", "/api/storage/usage"));
  EXPECT_GT(usage.at("exportBytes").as_int64(), 0);
}

TEST_F(StorageTest, ExportRefusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"dataType":"sessions","format":"CSV"})", "Unsupported format: CSV"},
      {R"({"dataType":"all","format":"csv"})", "导出全部数据仅支持 JSON 格式"},
      {R"({"dataType":"users","format":"json"})", "Unsupported data type: users"},
      {R"({"dataType":"sessions","format":"json","targetPath":"/tmp/x.json"})",
       "targetPath was not chosen in the save dialog"},
  };
  for (const auto& c : cases) {
    auto r = post("/export", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(parse_body(r).at("message"), c.message.c_str()) << r.body;
  }
  EXPECT_EQ(post("/export", R"({"dataType":"sessions","format":"json","targetPath":"  "})").status,
            200);
  EXPECT_EQ(post("/export", R"({"format":"json"})").status, 422);
}

TEST_F(StorageTest, ExportWritesAPathChosenInTheSaveDialogOnce) {
  const fs::path chosen = dir_ / "picked" / "mine.json";
  fs::create_directories(chosen.parent_path());
  const fs::path precious = dir_ / "precious.txt";
  util::write_file_atomic(precious, "keep me");
  fs::create_symlink(precious, chosen);  // replaced, never written through
  util::save_dialog_choices().add(chosen);
  const std::string body =
      R"({"dataType":"sessions","format":"json","targetPath":")" + chosen.string() + "\"}";
  auto first = post("/export", body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(parse_body(first).at("filePath"), chosen.c_str());
  EXPECT_FALSE(fs::is_symlink(chosen));
  EXPECT_EQ(util::read_file(chosen).front(), '[');
  EXPECT_EQ(util::read_file(precious), "keep me");
  // The choice is used up: the same path again is refused.
  EXPECT_EQ(post("/export", body).status, 400);
}

TEST_F(StorageTest, ClearingExportsRemovesOnlyFilesTheExportFolderOwns) {
  auto made = post("/export", R"({"dataType":"all","format":"json"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const fs::path ours = std::string(parse_body(made).at("filePath").as_string());
  const fs::path outside = dir_ / "precious.txt";
  util::write_file_atomic(outside, "keep me");
  const fs::path link = exports() / "link.json";
  fs::create_symlink(outside, link);
  for (const fs::path& planted : {outside, link, exports() / ".." / "nolvaai.db"}) {
    business().get()->execute(
        "INSERT INTO export_history (identity_id, export_type, filename, file_path) "
        "VALUES ('me', 'sessions', 'x', ?1)",
        planted.string());
  }
  auto cleared = post("/clear-cache", R"({"cacheType":"exports"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_GT(parse_body(cleared).at("freedBytes").as_int64(), 0);
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_EQ(util::read_file(outside), "keep me");
  EXPECT_TRUE(fs::exists(fs::path(account_dir_) / "nolvaai.db"));
  EXPECT_EQ(business().get()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM export_history"), 0);
}

TEST_F(StorageTest, UsageClearingAndReclaim) {
  auto usage = call("GET", "/api/storage/usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  const auto u = parse_body(usage);
  std::vector<std::string> keys;
  for (const auto& kv : u.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dataDirectory", "databases", "databaseBytes",
                                            "fileCacheBytes", "htmlCacheBytes", "recordingsBytes",
                                            "exportBytes", "datasetMediaBytes", "ragVaultBytes",
                                            "totalBytes"}));
  EXPECT_EQ(u.at("databases").at(1).at("name"), "rag");
  EXPECT_TRUE(u.at("databases").at(1).as_object().contains("reclaimableBytes"));
  EXPECT_EQ(u.at("datasetMediaBytes"), 0);

  const fs::path media = fs::path(account_dir_) / "dataset_media";
  fs::create_directories(media / "sub");
  util::write_file_atomic(media / "sub" / "a.bin", std::string(100, 'x'));
  auto cleared = post("/clear-cache", R"({"cacheType":"dataset_media"})");
  EXPECT_EQ(cleared.body, R"({"freedBytes":100})");
  EXPECT_TRUE(fs::is_directory(media));
  EXPECT_TRUE(fs::is_empty(media));

  for (const char* type : {"file", "html", "recordings", "dispatch_events", "site_map", "all"}) {
    auto r = post("/clear-cache", std::string(R"({"cacheType":")") + type + "\"}");
    EXPECT_EQ(r.status, 200) << type << " " << r.body;
  }
  EXPECT_EQ(post("/clear-cache", R"({"cacheType":"everything"})").status, 400);

  auto reclaim = call("POST", "/api/storage/reclaim-rag");
  ASSERT_EQ(reclaim.status, 200) << reclaim.body;
  EXPECT_TRUE(parse_body(reclaim).as_object().contains("freedBytes"));
}

TEST_F(StorageTest, ClearingOldConversationsCountsThemFirst) {
  chat("ses_old", "old", {{"user", "x"}});
  business().get()->execute(
      "UPDATE conversations SET updated_at = 1 WHERE conversation_id = 'ses_old'");
  chat("ses_new", "new", {{"user", "y"}});
  business().get()->execute(
      "UPDATE conversations SET updated_at = ?1 WHERE conversation_id = 'ses_new'", util::now_ms());
  for (const char* path : {"/clear-conversations", "/clear-sessions"}) {
    EXPECT_EQ(post(path, R"({"olderThanDays":1})").body,
              std::string(path) == "/clear-conversations" ? R"({"count":1})" : R"({"count":0})");
  }
  EXPECT_EQ(post("/clear-sessions", R"({"olderThanDays":-1})").status, 422);
  EXPECT_TRUE(conv::get_conversation(business(), "ses_new").has_value());
}

}  // namespace
}  // namespace nolva::api::test
