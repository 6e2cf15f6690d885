#include "api/chat/attachments.hpp"

#include <gtest/gtest.h>

namespace nolva::api::chat {
namespace {

AttachmentInput att(std::string media, std::optional<std::string> name = std::nullopt) {
  AttachmentInput a;
  a.media_type = std::move(media);
  a.file_name = std::move(name);
  return a;
}

TEST(ChatAttachments, SizeTexts) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {std::nullopt, ""}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& [size, text] : cases) EXPECT_EQ(size_text(size), text);
}

TEST(ChatAttachments, LimitsCountFilesOnlyAndSparesVaultReferences) {
  std::vector<AttachmentInput> list(10, att("image", "p.png"));
  list.push_back(att("pasted"));
  EXPECT_NO_THROW(check_attachments(list));
  list.push_back(att("document", "d"));
  try {
    check_attachments(list);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "最多同时处理 10 个文件，当前 11 个");
  }
  auto big = att("document", "big.pdf");
  big.size = kMaxAttachmentSize;
  EXPECT_NO_THROW(check_attachments({big}));
  big.size = kMaxAttachmentSize + 1;
  auto referenced = big;
  referenced.vault_file_id = "vf";
  EXPECT_NO_THROW(check_attachments({referenced}));
  EXPECT_THROW(check_attachments({big}), AppError);
}

TEST(ChatAttachments, PastedTextForms) {
  struct Case {
    std::string text;
    std::string head;
  };
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "中";
  const std::vector<Case> cases = {
      {std::string(8000, 'a'), "[Pasted text: 1 lines, 8000 bytes — full content below]"},
      {std::string(8001, 'a'),
       "[Pasted text: 1 lines, 8001 bytes — showing first 6000 bytes (2001 truncated)."},
      {wide, "[Pasted text: 1 lines, 9000 bytes — showing first 9000 bytes (0 truncated)."},
      {"a\nb\n", "[Pasted text: 2 lines, 4 bytes — full content below]"},
  };
  for (const auto& c : cases) {
    auto a = att("pasted");
    a.text = c.text;
    const auto out = annotate({a}, {});
    ASSERT_EQ(out.annotations.size(), 1u);
    EXPECT_TRUE(out.annotations[0].starts_with(c.head)) << out.annotations[0].substr(0, 120);
    EXPECT_TRUE(out.names.empty());
  }
  EXPECT_EQ(annotate({att("pasted")}, {}).annotations[0],
            "[Pasted text: 0 lines, 0 bytes — full content below]\n");
}

TEST(ChatAttachments, StoredTextAndHistoryLines) {
  auto image = att("image", "cat.png");
  image.local_path = " /d/cat.png ";
  auto docu = att("document", "a.pdf");
  docu.local_path = "/d/a.pdf";
  const auto out = annotate({image, docu, att("Image", "x")}, {});
  EXPECT_EQ(stored_user_text("look", out.names),
            "look\n\n我上传了2个文件：\n图片 cat.png\n文件 a.pdf");
  EXPECT_EQ(stored_user_text("look", {}), "look");
  EXPECT_TRUE(out.annotations[0].starts_with("[附件图片: cat.png, path=/d/cat.png, ]"));

  KbResults results{{"/d/a.pdf", {"vf1", "imported/a.pdf", std::nullopt, std::nullopt, "doc1"}}};
  const auto json = stored_attachments_json({image, docu}, results);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"mediaType":"image","localPath":" /d/cat.png ","fileName":"cat.png"},)"
                   R"({"mediaType":"document","localPath":"/d/a.pdf","fileName":"a.pdf",)"
                   R"("vaultFileId":"vf1","vaultDisplayPath":"imported/a.pdf"}])");
  EXPECT_EQ(rebuild_history_attachment_annotations(json),
            "[附件图片: cat.png, path= /d/cat.png ]\n[附件文档: a.pdf, path=/d/a.pdf, "
            "vault_file_id=vf1, vault_display=imported/a.pdf]");
  EXPECT_EQ(rebuild_history_attachment_annotations(R"([{"vaultDisplayPath":"x"}])"),
            "[附件文档: (未命名)]");
  EXPECT_FALSE(rebuild_history_attachment_annotations(std::string("  ")));
  EXPECT_FALSE(rebuild_history_attachment_annotations(std::string("[]")));
}

}  // namespace
}  // namespace nolva::api::chat
