#include "api/chat/titles.hpp"

#include <gtest/gtest.h>

namespace nolva::api::chat {
namespace {

AttachmentInput named(std::optional<std::string> name) {
  AttachmentInput a;
  a.media_type = "document";
  a.file_name = std::move(name);
  return a;
}

TEST(SessionTitle, FirstLineCutAfterThirtyBytesOfWholeCharacters) {
  const std::string thirty(30, 'a');
  const std::string cjk11 = "一二三四五六七八九十百";  // 11 three-byte characters
  const struct {
    std::string message, title;
  } cases[] = {
      {"", "新对话"},
      {"  \t ", "新对话"},
      {"\nsecond line", "新对话"},
      {"  hello  \r\nworld", "hello"},
      {thirty, thirty},
      {thirty + "b", thirty + "…"},
      {cjk11, "一二三四五六七八九十…"},
      {"ab" + cjk11, "ab一二三四五六七八九十…"},  // the character at byte 29 is kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(generate_session_title(c.message), c.title) << c.message;
}

TEST(AttachmentTitle, NamesUpToThreeAttachmentsWhenTheMessageIsBlank) {
  const std::string long_name(40, 'x');
  const struct {
    std::string message;
    std::vector<AttachmentInput> attachments;
    std::string title;
  } cases[] = {
      {"report", {named("a.pdf")}, "report"},
      {" ", {}, "新对话"},
      {"", {named("a.pdf"), named("b.png")}, "a.pdf、b.png"},
      {"", {named("a.pdf"), named("b.png"), named(std::nullopt)}, "a.pdf、b.png 等3个文件"},
      {"", {named("a"), named("b"), named("c"), named("d"), named("e")}, "a、b、c 等5个文件"},
      {"", {named(std::nullopt), named(std::nullopt)}, "上传了 2 个文件"},
      {"", {named(long_name)}, std::string(28, 'x') + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generate_title_with_attachments(c.message, c.attachments), c.title) << c.title;
  }
}

}  // namespace
}  // namespace nolva::api::chat
