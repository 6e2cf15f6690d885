#include "agent/tools/file/media_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "testing/temp_dir.hpp"
#include "util/hash.hpp"

namespace nolva::agent::tools::file {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A data folder with one conversation and a vision model that records what it was asked.
class MediaOpsTest : public ::testing::Test {
 protected:
  MediaOpsTest() : ctx_("c1", "me", nullptr) {
    ctx_.metadata["data_dir"] = (dir_ / "data").string();
    put(dir_ / "data" / "sessions" / "c1" / "images" / "chart.png", "PNGBYTES");
    put(dir_ / "data" / "media" / "scan.bmp", "BM");
  }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  ToolResult call(const std::string& items) {
    MediaOps tool(
        [this](std::vector<llm::types::Message> messages, llm::types::InferenceConfig c)
            -> boost::asio::awaitable<std::expected<llm::types::LlmResponse, std::string>> {
          asked_ = std::move(messages);
          config_ = c;
          llm::types::LlmResponse r;
          r.content = "A bar chart.";
          r.usage = {100, 20};
          co_return r;
        });
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(
        io, execute_tool(tool, bj::parse(R"({"items":[)" + items + "]}"), ctx_),
        boost::asio::use_future);
    io.run();
    return f.get();
  }

  nolva::testing::TempDir dir_;
  AgentContext ctx_;
  std::vector<llm::types::Message> asked_;
  llm::types::InferenceConfig config_;
};

TEST_F(MediaOpsTest, AnalyzeSendsTheQuestionAndTheImageToTheVisionModel) {
  const auto r = call(R"({"type":"analyze","data":{"image_path":"chart.png","question":"  "}})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, "[0] A bar chart.");
  ASSERT_EQ(asked_.size(), 1u);
  ASSERT_EQ(asked_[0].content.size(), 2u);
  EXPECT_EQ(std::get<llm::types::TextPart>(asked_[0].content[0]).text,
            "请详细描述这张图片的内容。如果有文字、数据或表格，请提取出来。");
  const auto& image = std::get<llm::types::ImagePart>(asked_[0].content[1]);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_EQ(image.base64, util::base64_encode("PNGBYTES"));
  EXPECT_FLOAT_EQ(config_.temperature, 0.3f);
}

TEST_F(MediaOpsTest, RefusalsNameWhatWasMissing) {
  const struct {
    std::string item;
    std::string content;
  } cases[] = {
      {R"({"type":"analyze","data":{}})", "[0] Error: 需要提供 image_url 或 image_path 参数"},
      {R"({"type":"analyze","data":{"image_path":"nope.png"}})",
       "[0] Error: 图片文件未找到: nope.png（已搜索 session/images、session、media "
       "目录，支持传文件名自动查找）"},
      {R"({"type":"upload","data":{}})", "[0] Error: 需要 image_path 或 image_url 参数"},
      {R"({"type":"upload","data":{"image_url":" https://cdn.example/a.png "}})",
       "[0] 图片已在云端，URL: https://cdn.example/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.item).content, c.content) << c.item;
  EXPECT_TRUE(call(R"({"type":"analyze","data":{"image_path":"scan.bmp"}})")
                  .content.starts_with("[0] Error: 不支持的图片格式 (bmp)"));
  EXPECT_TRUE(asked_.empty());
}

TEST_F(MediaOpsTest, TheMainAgentMayNotUpload) {
  ctx_.metadata["is_main_agent"] = true;
  const auto r = call(R"({"type":"analyze","data":{"image_path":"chart.png"}},
                         {"type":"upload","data":{"image_url":"https://cdn.example/a.png"}})");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.content.starts_with("[1] ")) << r.content;
}

TEST(MediaOpsFormats, UrlTypesAndUploadReplies) {
  EXPECT_EQ(url_media_type("https://x/a.JPG"), "image/jpeg");
  EXPECT_EQ(url_media_type("https://x/a.jpg?sig=1"), "image/png");
  EXPECT_EQ(url_media_type("https://x/a.webp"), "image/webp");
  EXPECT_EQ(extract_upload_url(bj::parse(R"({"file_url":"u"})")), "u");
  EXPECT_EQ(extract_upload_url(bj::parse(R"({"imageUrl":"u","x":1})")), "u");
  EXPECT_EQ(extract_upload_url(bj::parse(R"({"url":"a","file_url":"b"})")), "");
  EXPECT_EQ(extract_upload_url(bj::parse(R"({"data":{"url":"a"}})")), "");
  EXPECT_EQ(extract_upload_url(bj::parse(R"({"url":1})")), "");
}

}  // namespace
}  // namespace nolva::agent::tools::file
