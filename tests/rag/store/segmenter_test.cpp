#include "rag/store/segmenter.hpp"

#include <gtest/gtest.h>

#include "rag/store/segmenter_data.hpp"

namespace nolva::rag::store {
namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "/") + w;
  return out;
}

TEST(RagSegmenter, EmbeddedDictionaryAndModel) {
  const auto& seg = Segmenter::instance();
  EXPECT_GT(seg.word_count(), 300'000U);
  EXPECT_EQ(segmenter_data_digest().size(), 64U);
  struct Case {
    const char* text;
    const char* words;
    const char* search;
  };
  const Case cases[] = {
      {"我来到北京清华大学", "我/来到/北京/清华大学", "我/来到/北京/清华/华大/大学/清华大学"},
      {"知识库把上传的文件切分成片段", "知识库/把/上传/的/文件/切/分成/片段",
       "知识/知识库/把/上传/的/文件/切/分成/片段"},
      // Words the dictionary lacks come from the hidden Markov model.
      {"他来到了网易杭研大厦", "他/来到/了/网易/杭研/大厦", "他/来到/了/网易/杭研/大厦"},
      {"王晓娟在深圳", "王晓娟/在/深圳", "王晓娟/在/深圳"},
      {"增值税发票", "增值税/发票", "增值/增值税/发票"},
      {"中华人民共和国", "中华人民共和国", "中华/华人/人民/共和/共和国/中华人民共和国"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(seg.cut(c.text)), c.words) << c.text;
    EXPECT_EQ(joined(seg.cut_for_search(c.text)), c.search) << c.text;
  }
}

TEST(RagSegmenter, MostProbablePathThroughTheWords) {
  // Tables that keep unknown runs whole: begin, then end, nothing else.
  const std::string data =
      "start\tB\t0\nstart\tS\t-100\n"
      "trans\tB\tE\t0\ntrans\tE\tB\t0\ntrans\tB\tM\t-100\ntrans\tM\tE\t0\n"
      "trans\tE\tS\t-100\ntrans\tS\tB\t0\ntrans\tS\tS\t-100\ntrans\tM\tM\t-100\n"
      "word\t研究\t100\nword\t研究生\t50\nword\t生命\t100\nword\t命\t5\nword\t起源\t100\n"
      "word\tbad\tx\n";
  const Segmenter seg(data);
  EXPECT_EQ(seg.word_count(), 5U);
  EXPECT_EQ(seg.frequency("研究生"), 50U);
  EXPECT_EQ(seg.frequency("研"), 0U);
  EXPECT_EQ(joined(seg.cut("研究生命起源")), "研究/生命/起源");
  EXPECT_EQ(joined(seg.cut("研究生")), "研究生");
  // Two unknown characters in a row go to the model, which joins them here.
  EXPECT_EQ(joined(seg.cut("甲乙起源")), "甲乙/起源");
}

}  // namespace
}  // namespace nolva::rag::store
