#include "rag/pdf/repair.hpp"

#include <gtest/gtest.h>

namespace nolva::rag::pdf {
namespace {

TEST(PdfRowRepair, FragmentedRows) {
  const std::vector<std::pair<Row, Row>> cases{
      {{"100", "元"}, {"", "100元"}},
      {{"单价 12.5", "元", "x"}, {"单价", "12.5元", "x"}},
      {{"产品（规格", "型号）"}, {"产品", "（规格型号）"}},
      {{"工作 8", "小时"}, {"工作", "8小时"}},
      {{"8", "小时"}, {"8", "小时"}},
      {{"3.5", "kg"}, {"3.5", "kg"}},
      {{"100", "元", "200", "元"}, {"", "100元", "", "200元"}},
      {{"", "元"}, {"", "元"}},
  };
  for (auto [in, want] : cases) {
    Row row = in;
    repair_fragmented_row(row);
    EXPECT_EQ(row, want) << in[0] << "|" << in[1];
  }
}

TEST(PdfRowRepair, VerticalFragments) {
  const std::vector<std::pair<Rows, Rows>> cases{
      {{{"x", "100"}, {"y", "mg"}}, {{"x", "100mg"}, {"y", ""}}},
      {{{"x", "100"}, {"y", "毫克"}}, {{"x", "100毫克"}, {"y", ""}}},
      {{{"x", "100"}, {"y", "Mg"}}, {{"x", "100"}, {"y", "Mg"}}},
      {{{"x", "100"}, {"y", "abcdefg"}}, {{"x", "100"}, {"y", "abcdefg"}}},
      {{{"A", "1"}, {"-01", "2"}}, {{"A-01", "1"}, {"", "2"}}},
      {{{"1", "A"}, {"2", "-01"}}, {{"1", "A"}, {"2", "-01"}}},
      {{{"x", "100"}, {"y", ""}, {"z", "mg"}}, {{"x", "100mg"}, {"y", ""}, {"z", ""}}},
  };
  for (auto [in, want] : cases) {
    Rows rows = in;
    repair_vertical_fragments(rows);
    EXPECT_EQ(rows, want);
  }
}

TEST(PdfRowRepair, MergedLabels) {
  Rows a{{"项目", "", "", "备注"}, {"", "10", "20", ""}};
  consolidate_vmerge_labels(a);
  EXPECT_EQ(a, (Rows{{"项目", "10", "20", "备注"}}));
  Rows b{{"合", "", "", ""}, {"计", "", "", ""}, {"", "1", "2", "3"}};
  consolidate_vmerge_labels(b);
  EXPECT_EQ(b, (Rows{{"合 计", "1", "2", "3"}}));
  Rows narrow{{"a", ""}, {"", "1"}};
  consolidate_vmerge_labels(narrow);
  EXPECT_EQ(narrow, (Rows{{"a", ""}, {"", "1"}}));
}

TEST(PdfRowRepair, TrailingProseAndRowTests) {
  Rows six{{"h", "h2"},      {"a", "1"},  {"b", "2"}, {"1", ".", "说明文字"},
           {"这是一句话。"}, {"又一句。"}};
  EXPECT_EQ(trim_trailing_prose_rows(six).size(), 3u);
  Rows three{{"a"}, {"1", ".", "x"}, {"b"}};
  EXPECT_EQ(trim_trailing_prose_rows(three).size(), 3u);
  EXPECT_TRUE(row_is_split_bullet({"１２", "、", "x"}));
  EXPECT_FALSE(row_is_split_bullet({"1234", ")"}));
  EXPECT_TRUE(row_is_section_marker({"【注意】"}));
  EXPECT_TRUE(row_is_section_marker({"（三）", "说明"}));
  EXPECT_TRUE(row_is_section_marker({"1.2 Overview"}));
  EXPECT_FALSE(row_is_section_marker({"1.2", "Overview"}));
  EXPECT_TRUE(text_is_numbered_heading("2.3.1 系统架构"));
  EXPECT_FALSE(text_is_numbered_heading("1.1 概述"));
  EXPECT_FALSE(text_is_numbered_heading("3.14 is pi"));
  EXPECT_FALSE(text_is_numbered_heading("1. Introduction"));
  EXPECT_FALSE(text_is_numbered_heading("12"));
}

}  // namespace
}  // namespace nolva::rag::pdf
