#include "rag/ingest/chunker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "rag/ingest/pipeline.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::rag::ingest {
namespace {

std::vector<std::string> contents(const std::vector<ChunkData>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.content);
  return out;
}

TextSegment text(std::string t, std::optional<std::string> section = std::nullopt) {
  return {std::move(t), std::nullopt, std::move(section)};
}

TEST(TokenEstimate, CountsIdeographsOneEachAndOtherCharactersByFour) {
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("中文"), 2u);
  EXPECT_EQ(estimate_tokens("ab中"), 2u);
  EXPECT_EQ(estimate_tokens(""), 0u);
}

TEST(TextChunker, SentencesAndTheirJoins) {
  const TextChunker chunker(256, 1, 50);
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
  };
  for (const auto& c : std::vector<Case>{
           {"Dr. Smith arrived. He left.", {"Dr. Smith arrived. He left."}},
           {"First para.\n\nSecond para.", {"First para. Second para."}},
           {"Intro.\n\n# Title\n\n- item", {"Intro.\n\n# Title\n\n- item"}},
           {"Intro.\n\n2. next", {"Intro. 2. next"}},
           {"   \n\n  ", {}},
       }) {
    EXPECT_EQ(contents(chunker.chunk({text(c.text)})), c.chunks) << c.text;
  }
  EXPECT_TRUE(TextChunker(256, 10, 50).chunk({text("tiny")}).empty());
  EXPECT_TRUE(TextChunker(256, 10, 50).chunk({}).empty());
}

TEST(TextChunker, LongRunsStayWholeAndOverlapRepeatsTheTail) {
  const TextChunker chunker(256, 10, 50);
  // A run over the budget is cut: no chunk passes chunk_size.
  const auto long_run = chunker.chunk({text(std::string(5000, 'x'))});
  ASSERT_EQ(long_run.size(), 5u);
  std::size_t total = 0;
  for (const auto& c : long_run) {
    EXPECT_LE(c.token_count, 256u);
    total += c.token_count;
  }
  EXPECT_EQ(total, 1250u);

  // Sentences of 40 tokens each: six fill 240 of the 256; the next chunk starts two
  // sentences back (80 >= 50 tokens of overlap).
  std::string body;
  std::vector<std::string> sentence;
  for (int i = 0; i < 8; ++i) {
    sentence.push_back(std::string(158, static_cast<char>('a' + i)) + ".");
    body += sentence.back() + (i < 7 ? "\n\n" : "");
  }
  const auto chunks = chunker.chunk({text(body, "paragraph_1")});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks[1].content.starts_with(sentence[4] + " " + sentence[5] + " " + sentence[6]));
  EXPECT_EQ(chunks[1].chunk_index, 1u);
  EXPECT_EQ(chunks[0].metadata.at("section"), "paragraph_1");
  EXPECT_TRUE(chunks[0].metadata.at("page_number").is_null());
}

TEST(TextChunker, LargeTablesAreCutRowWiseWithTheirHead) {
  std::string table = "| name | value |\n| --- | --- |\n";
  for (int i = 0; i < 40; ++i)
    table += "| row" + std::to_string(i) + " | " + std::string(60, 'v') + " |\n";
  const auto chunks =
      TextChunker(256, 10, 50).chunk({text("Before.", std::nullopt), text(table, "table_1")});
  ASSERT_GE(chunks.size(), 3u);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_TRUE(chunks[i].content.starts_with("| name | value |\n| --- | --- |\n"));
    EXPECT_EQ(chunks[i].metadata.at("section"), "table_1");
    EXPECT_EQ(chunks[i].content.ends_with("（表格续，下一块继续）"), i + 1 < chunks.size());
  }
  // A small table loses its label and may share a chunk with text.
  const auto small =
      TextChunker(256, 1, 50).chunk({text("Lead in."), text("| a |\n|---|\n| 1 |", "table_3")});
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(small[0].metadata.at("section").is_null());
}

TEST(TextChunker, TextClosedByATableCarriesNoOverlap) {
  // Three 30-token sentences, then a table: the text forms one chunk, not the three
  // overlapping restarts that the merge step would glue into repeated text.
  std::string body;
  for (const char c : {'a', 'b', 'c'}) body += std::string(119, c) + ".\n\n";
  std::string table = "| h |\n| --- |\n";
  for (int i = 0; i < 30; ++i) table += "| row " + std::to_string(i) + " |\n";
  const auto chunks = TextChunker(256, 10, 50).chunk({text(body), text(table, "table_1")});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, std::string(119, 'a') + ". " + std::string(119, 'b') + ". " +
                                   std::string(119, 'c') + ".");
  EXPECT_EQ(chunks[1].metadata.at("section"), "table_1");
}

TEST(IngestPipeline, PlainTextParagraphsAndRefusals) {
  testing::TempDir dir;
  std::ofstream(dir / "a") << "a\n\n\n\nb";
  auto result = pipeline::IngestPipeline(256, 10, 50).process_file(dir / "a");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->file_type, "txt");
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->segments[1].section, "paragraph_3");
  EXPECT_EQ(result->text, "a\n\nb");

  std::ofstream(dir / "empty.txt") << "";
  auto empty = pipeline::IngestPipeline(256, 10, 50).process_file(dir / "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->chunk_count, 0u);
  ASSERT_EQ(empty->warnings.size(), 1u);
  EXPECT_EQ(empty->warnings[0],
            "No content extracted from '" + (dir / "empty.txt").string() + "' (type: txt)");

  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"x.DOC",
            "Office 97-2003 旧二进制格式（.doc）暂不支持，请在 Office / WPS 中另存为 "
            ".docx / .pptx 后上传"},
           {"x.xlsm",
            "含宏 Office 文件（.xlsm）暂不支持，请另存为非 macro 格式（.docx / .xlsx / "
            ".pptx）"},
           {"x.zip", "压缩包（.zip）暂不支持，请解压后再上传"}}) {
    std::ofstream(dir / name) << "x";
    auto refused = pipeline::IngestPipeline(256, 10, 50).process_file(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), message);
  }
}

}  // namespace
}  // namespace nolva::rag::ingest
