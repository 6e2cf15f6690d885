#include "agent/tools/file/file_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::agent::tools::file {
namespace {

namespace bj = boost::json;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An account folder with one conversation, a folder outside it and links leading out.
class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest() : ctx_("c1", "me", nullptr) {
    ctx_.metadata["data_dir"] = data_.string();
    put(conv_ / "notes.md", "# Notes\nThe price is 42.\n");
    put(data_ / "media" / "deep" / "pic-notes.txt", "media text");
    put(outside_ / "secret.txt", "top secret");
    fs::create_symlink(outside_ / "secret.txt", conv_ / "link.txt");
    fs::create_directory_symlink(outside_, conv_ / "out");
  }

  ToolResult call(const std::string& items, ImportGate gate = {}) {
    FileOps tool(std::move(gate));
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(
        io, execute_tool(tool, bj::parse(R"({"items":[)" + items + "]}"), ctx_),
        boost::asio::use_future);
    io.run();
    return f.get();
  }

  nolva::testing::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path conv_ = data_ / "sessions" / "c1";
  fs::path outside_ = dir_ / "outside";
  AgentContext ctx_;
};

TEST_F(FileOpsTest, ScopedResolutionKeepsToTheAccountFolders) {
  const std::string nul("notes.md\0x", 10);
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {"notes.md", true},
      {"  notes.md  ", true},
      {"pic-notes.txt", true},  // found by name deep in the media folder
      {(conv_ / "notes.md").string(), true},
      {"../../../outside/secret.txt", false},
      {(outside_ / "secret.txt").string(), false},
      {"link.txt", false},        // a link inside leading out
      {"out/secret.txt", false},  // a folder link leading out
      {"secret.txt", false},      // the name search reaches it only through the link
      {nul, false},
      {"missing.md", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_file_path_scoped(c.text, ctx_, std::nullopt).has_value(), c.found) << c.text;
  }
}

TEST_F(FileOpsTest, AnAttachedFileOutsideIsReadableButNothingElseThere) {
  put(outside_ / "other.txt", "other");
  ctx_.metadata["attachments"] =
      bj::array{bj::object{{"localPath", (outside_ / "secret.txt").string()}}};
  EXPECT_TRUE(resolve_file_path_scoped((outside_ / "secret.txt").string(), ctx_, std::nullopt));
  EXPECT_FALSE(resolve_file_path_scoped((outside_ / "other.txt").string(), ctx_, std::nullopt));
}

TEST_F(FileOpsTest, ConfineRefusesEveryWayOut) {
  const struct {
    std::string rel;
    bool ok;
  } cases[] = {
      {"a/b.txt", true},
      {"notes.md", true},
      {"../x", false},
      {"a/../../x", false},
      {"/etc/passwd", false},
      {"out/x.txt", false},  // through a folder link
      {"link.txt", false},   // a file link leading out
      {std::string("a\0b", 3), false},
      {"a//b", false},
      {"./a", false},
      {"a\\b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(confine(conv_, c.rel).has_value(), c.ok) << c.rel;
}

TEST_F(FileOpsTest, WriteReadEditSearchDeleteRoundTrip) {
  auto r = call(R"({"type":"write","data":{"file_path":"./notes/draft.md","content":"alpha beta"}},
                   {"type":"write","data":{"file_path":"notes/draft.md","content":" gamma","mode":"append"}},
                   {"type":"edit","data":{"file_path":"notes/draft.md","old_string":"beta","new_string":"BETA"}},
                   {"type":"read","data":{"file_path":"notes/draft.md"}},
                   {"type":"search","data":{"keywords":["gamma"]}})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(util::read_file(conv_ / "notes" / "draft.md"), "alpha BETA gamma");
  EXPECT_NE(r.content.find("[0] file `draft.md` 已写入到会话目录(10 字节)"), std::string::npos)
      << r.content;
  EXPECT_NE(r.content.find("[1] file `draft.md` 已追加到会话目录"), std::string::npos);
  EXPECT_NE(r.content.find("[2] file `draft.md` 已替换 1 处"), std::string::npos);
  EXPECT_NE(r.content.find("---\nalpha BETA gamma"), std::string::npos);
  EXPECT_NE(r.content.find("📄 draft.md [关键字: gamma]"), std::string::npos);
  const auto& results = r.data->at("results").as_array();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[4].at("data"), nullptr);

  // The default create mode refuses an existing file; the first failure ends the call.
  r = call(R"({"type":"read","data":{"file_path":"notes.md"}},
              {"type":"write","data":{"file_path":"notes/draft.md","content":"x"}})");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.content.starts_with("[1] Error: `notes/draft.md` 已存在"));

  r = call(R"({"type":"delete","data":{"filename":"draft.md","subdirectory":"session/notes"}})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_FALSE(fs::exists(conv_ / "notes" / "draft.md"));
  r = call(R"({"type":"delete","data":{"filename":"draft.md","subdirectory":"sessions"}})");
  EXPECT_NE(r.content.find("delete 仅限本工具管理的目录"), std::string::npos);
}

TEST_F(FileOpsTest, WritesAndDeletesNeverLeaveTheirRoot) {
  for (
      const auto* items : {
          R"({"type":"write","data":{"file_path":"../../escape.md","content":"x"}})",
          R"({"type":"write","data":{"file_path":"out/escape.md","content":"x"}})",
          R"({"type":"write","data":{"file_path":"/tmp/escape.md","content":"x"}})",
          R"({"type":"edit","data":{"file_path":"link.txt","old_string":"top","new_string":"x"}})",
          R"({"type":"delete","data":{"filename":"../../../outside/secret.txt","subdirectory":"session"}})",
          R"({"type":"delete","data":{"filename":"secret.txt","subdirectory":"session/out"}})",
      }) {
    const auto r = call(items);
    EXPECT_TRUE(r.is_error) << items;
  }
  EXPECT_EQ(util::read_file(outside_ / "secret.txt"), "top secret");
  EXPECT_FALSE(fs::exists(outside_ / "escape.md"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.md"));
}

TEST_F(FileOpsTest, ImportTakesOnlyAccountFilesOrPickedOnes) {
  const auto source = (outside_ / "secret.txt").string();
  const auto item = R"({"type":"import","data":{"source_path":")" + source + R"("}})";
  auto r = call(item);
  ASSERT_TRUE(r.is_error);
  EXPECT_NE(r.content.find("导入被拒绝"), std::string::npos) << r.content;
  EXPECT_FALSE(fs::exists(data_ / "media" / "secret.txt"));

  // A gate that admits only another file still refuses this one.
  r = call(item, [&](const fs::path& p) { return p == fs::canonical(outside_) / "other.txt"; });
  EXPECT_TRUE(r.is_error);

  r = call(item, [&](const fs::path& p) { return p == fs::canonical(outside_ / "secret.txt"); });
  ASSERT_FALSE(r.is_error) << r.content;
  const auto stored =
      data_ / "media" /
      std::string(r.data->at("results").at(0).at("data").at("filename").as_string());
  EXPECT_EQ(util::read_file(stored), "top secret");

  // A file of the account's own folder needs no gate; a missing source is named.
  r = call(R"({"type":"import","data":{"source_path":")" + (conv_ / "notes.md").string() +
           R"(","subdirectory":"imports"}})");
  EXPECT_FALSE(r.is_error) << r.content;
  r = call(R"({"type":"import","data":{"source_path":")" + (conv_ / "notes.md").string() +
           R"(","subdirectory":"../escape"}})");
  EXPECT_TRUE(r.is_error);
  r = call(R"({"type":"import","data":{"source_path":" /nope/x.pdf "}})");
  EXPECT_EQ(r.content, "[0] Error: 源文件不存在: /nope/x.pdf");
}

TEST_F(FileOpsTest, ReadPagesALargeFileByCharacters) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i % 2 ? "a" : "中";
  put(conv_ / "big.txt", text);
  auto r = call(R"({"type":"read","data":{"file_path":"big.txt","max_chars":16000}})");
  ASSERT_FALSE(r.is_error);
  const auto& d = r.data->at("results").at(0).at("data");
  EXPECT_EQ(d.at("next_offset"), 16000);
  EXPECT_EQ(d.at("truncated"), true);
  r = call(R"({"type":"read","data":{"file_path":"big.txt","offset":16000}})");
  const auto& e = r.data->at("results").at(0).at("data");
  EXPECT_EQ(e.at("next_offset"), nullptr);
  EXPECT_NE(r.content.find("（窗口 [16000..20000] / 共 20000 字符,已到末尾）"), std::string::npos);
}

TEST_F(FileOpsTest, ListShowsTheConversationAndItsAttachments) {
  ctx_.metadata["attachments"] = bj::array{bj::object{
      {"localPath", (conv_ / "notes.md").string()}, {"fileName", "notes.md"}, {"size", 26}}};
  auto r = call(R"({"type":"list","data":{}})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_NE(r.content.find("📄 notes.md"), std::string::npos);
  EXPECT_NE(r.content.find("📎 notes.md 26 bytes"), std::string::npos);
  EXPECT_EQ(r.content.find("link.txt"), std::string::npos);  // links are left out
  r = call(R"({"type":"list","data":{"subdirectory":"../outside"}})");
  EXPECT_NE(r.content.find("目录在账号数据目录外: ../outside"), std::string::npos);
}

TEST_F(FileOpsTest, ParseGoesThroughTheDocumentParsers) {
  auto r =
      call(R"({"type":"parse","data":{"file_path":")" + (conv_ / "notes.md").string() + R"("}})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_NE(r.content.find("类型: md"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("The price is 42."), std::string::npos);
  r = call(R"({"type":"parse","data":{"file_path":")" + (outside_ / "secret.txt").string() +
           R"("}})");
  EXPECT_NE(r.content.find("路径在账号数据目录外"), std::string::npos);
  r = call(R"({"type":"parse","data":{}})");
  EXPECT_EQ(r.content, "[0] Error: 需要提供 file_path 或 file_url 参数");
}

TEST_F(FileOpsTest, UnreadableArgumentsRunNothing) {
  const auto r = call(R"({"type":"write","data":{"file_path":"x.md","content":"x"}},
                         {"type":"read_file","data":{"file_path":"notes.md"}})");
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.content.find("参数解析失败: "), std::string::npos);
  EXPECT_NE(r.content.find("\n正确格式: "), std::string::npos);
  EXPECT_NE(r.content.find("\n你发送的: "), std::string::npos);
  EXPECT_FALSE(fs::exists(conv_ / "x.md"));
  EXPECT_TRUE(call(R"({"type":"list"})").is_error);
}

TEST(FileOpsIdentity, ReadsNeverAskWritesDo) {
  FileOps tool;
  EXPECT_EQ(tool.name(), "file_ops");
  EXPECT_EQ(tool.op_permission("read"), ToolPermission::ReadOnly);
  EXPECT_EQ(tool.op_permission("import"), ToolPermission::Write);
  EXPECT_EQ(tool.op_risk("delete"), (OpRisk{0x0001, 1}));
  EXPECT_EQ(unique_filename("dir/noext").substr(0, 6), "noext_");
  EXPECT_TRUE(unique_filename("noext").ends_with(".bin"));
}

}  // namespace
}  // namespace nolva::agent::tools::file
