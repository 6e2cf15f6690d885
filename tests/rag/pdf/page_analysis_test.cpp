// The page analyses on hand-made geometry: line grouping, rules, the ruled-table finder
// and the Markdown synthesis.

#include <gtest/gtest.h>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "rag/pdf/markdown.hpp"
#include "rag/pdf/ruled_finder.hpp"
#include "rag/pdf/table_merge.hpp"
#include "rag/pdf/vector_grid.hpp"
#include "rag/pdf/wire.hpp"

namespace nolva::rag::pdf {
namespace {

// Characters of a word laid out from x, each 5 wide with no gap.
void word(std::vector<PageChar>& out, std::string_view w, float x, float baseline,
          float size = 10) {
  for (char c : w) {
    out.push_back(PageChar{static_cast<char32_t>(c), size, baseline, x, x + 5, size,
                           baseline + size, false, x, x + 5});
    x += 5;
  }
}

TEST(PdfLines, BaselinesWithinOnePointShareALineAnchoredOnTheHighest) {
  std::vector<PageChar> chars;
  word(chars, "a", 0, 100.0f);
  word(chars, "b", 5, 99.5f);
  word(chars, "c", 10, 99.0f);
  word(chars, "d", 0, 98.9f);
  const auto lines = group_chars_into_page_lines(chars, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "abc");
  EXPECT_FLOAT_EQ(lines[0].y, 100.0f);
  EXPECT_EQ(lines[1].text, "d");
}

TEST(PdfLines, OneWideGapSplitsTwoWordsIntoCells) {
  std::vector<PageChar> chars;
  word(chars, "left", 0, 50);
  word(chars, "right", 20 + 30, 50);  // 30 points after "left" ends at 20
  const auto lines = group_chars_into_page_lines(chars, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].cells.size(), 2u);
  EXPECT_EQ(lines[0].cells[0].text, "left");
  EXPECT_EQ(lines[0].cells[1].text, "right");
  EXPECT_EQ(lines[0].text, "left right");
}

TEST(PdfLines, RuledRowHasOneCellPerColumnEvenWhenEmpty) {
  std::vector<VRule> rules{{50, 200, 0}, {150, 200, 0}, {250, 200, 0}, {350, 200, 0}};
  std::vector<PageChar> chars;
  word(chars, "x", 60, 100);
  word(chars, "z", 260, 100);
  const auto lines = group_chars_into_page_lines(chars, &rules);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].cells.size(), 3u);
  EXPECT_EQ(lines[0].cells[1].text, "");
  EXPECT_EQ(lines[0].text, "x  z");
  EXPECT_EQ(columns_spanning_baseline(rules, 201.5f).size(), 4u);
  EXPECT_TRUE(columns_spanning_baseline(rules, 202.5f).empty());
}

TEST(PdfGrid, RectangleWithImpliedCloseGivesARectAndFourEdges) {
  PageVectorGrid grid;
  using K = SegPoint;
  add_path_segments({K{0, 0, engine::kSegMoveTo}, K{100, 0, engine::kSegLineTo},
                     K{100, 50, engine::kSegLineTo}, K{0, 50, engine::kSegLineTo}},
                    grid);
  EXPECT_EQ(grid.rects.size(), 1u);
  EXPECT_EQ(grid.raw_horizontals.size(), 2u);
  EXPECT_EQ(grid.raw_verticals.size(), 2u);

  PageVectorGrid small;
  add_path_segments({K{0, 0, engine::kSegMoveTo}, K{20, 0, engine::kSegLineTo},
                     K{20, 10, engine::kSegLineTo}, K{0, 10, engine::kSegLineTo}},
                    small);
  EXPECT_TRUE(small.rects.empty());
  EXPECT_EQ(small.raw_horizontals.size() + small.raw_verticals.size(), 4u);
}

TEST(PdfGrid, NearbyVerticalRulesMergeByRunningMean) {
  PageVectorGrid grid;
  grid.raw_verticals = {{100.0f, 10, 0}, {101.5f, 20, 5}, {102.5f, 30, 1}};
  merge_rules(grid);
  ASSERT_EQ(grid.verticals.size(), 1u);
  EXPECT_FLOAT_EQ(grid.verticals[0].x, 101.625f);
  EXPECT_FLOAT_EQ(grid.verticals[0].top, 30);
  EXPECT_FLOAT_EQ(grid.verticals[0].bottom, 0);
}

TEST(PdfGrid, SegmentFloodIsCappedPerPage) {
  PageVectorGrid grid;
  std::vector<SegPoint> segs;
  for (int i = 0; i < 20000; ++i) {
    segs.push_back({0, static_cast<float>(i), engine::kSegMoveTo});
    segs.push_back({10, static_cast<float>(i), engine::kSegLineTo});
  }
  add_path_segments(segs, grid);
  EXPECT_EQ(grid.raw_horizontals.size(), kMaxRulesPerPage);
}

std::vector<ruled::RuledEdge> verticals_at(std::vector<float> xs, float top, float bottom) {
  std::vector<ruled::RuledEdge> v;
  for (float x : xs) v.push_back({x, top, bottom});
  return v;
}

TEST(PdfRuledFinder, GridOfTwoByThreeGivesOneTableOfSixCells) {
  auto v = verticals_at({0, 100, 200, 300}, 0, 40);
  std::vector<ruled::RuledEdge> h{{0, 0, 300}, {20, 0, 300}, {40, 0, 300}};
  const auto tables = ruled::find_tables(v, h, {});
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].cells.size(), 6u);
  const auto rows = tables[0].rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    for (const auto& c : r) EXPECT_TRUE(c.has_value());
  }
}

TEST(PdfRuledFinder, SingleRectangleIsNoTable) {
  auto v = verticals_at({0, 100}, 0, 40);
  std::vector<ruled::RuledEdge> h{{0, 0, 100}, {40, 0, 100}};
  EXPECT_TRUE(ruled::find_tables(v, h, {}).empty());
}

TEST(PdfMarkdown, HeadingsBulletsAndParagraphGaps) {
  auto line = [](std::string t, float size, float y, bool bold = false) {
    PageLine l;
    l.cells = {LineCell{t, 0, 100}};
    l.text = t;
    l.char_count = 100;
    l.bold_chars = bold ? 100 : 0;
    l.font_size = size;
    l.y = y;
    l.height = 10;
    return l;
  };
  std::vector<PageLine> lines{line("Title", 15.5f, 700),       line("body one", 10, 680),
                              line("body two", 10, 666),       line("\u2022 first point", 10, 648),
                              line("Overview", 10, 630, true), line("1. Overview", 10, 616, true)};
  lines[0].char_count = 5;
  lines[4].char_count = lines[5].char_count = 8;
  lines[4].bold_chars = lines[5].bold_chars = 8;
  const auto md = synthesize_markdown_from_lines(lines, {});
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "# Title\n\nbody one\nbody two\n\n- first point\n\n### Overview\n1. Overview");
  EXPECT_FALSE(synthesize_markdown_from_lines(lines, {0, 1, 2, 3, 4, 5}));
}

TEST(PdfFilters, CasesFromTheTableTests) {
  EXPECT_TRUE(paren_content_is_numeral("（十二）概述"));
  EXPECT_TRUE(paren_content_is_numeral("(3)"));
  EXPECT_FALSE(paren_content_is_numeral("(a)"));
  EXPECT_FALSE(header_cells_look_like_table_header({"Name", "Price"}));
  EXPECT_TRUE(header_cells_look_like_table_header({"Name", "Quantity", "Price："}));
  EXPECT_FALSE(header_cells_look_like_table_header({"Name", "Quantity", "Price。x"}));
  EXPECT_TRUE(cell_text_is_enum_prefix("1. 概述"));
  EXPECT_FALSE(cell_text_is_enum_prefix("1.5 million"));
  TableData toc;
  toc.headers = {"Intro", "......", "1"};
  toc.rows = {{"Body", ".......", "3"}};
  EXPECT_TRUE(table_looks_like_toc(toc));
}

TEST(PdfTableMerge, DataRowOnTheNextPageJoinsTheFirstPart) {
  std::vector<ingest::TextSegment> segs;
  std::vector<ingest::TableData> tables(2);
  tables[0].headers = {"Name", "Qty", "Price"};
  tables[0].rows = {{"a", "1", "2"}};
  tables[0].page_number = 4;
  tables[1].headers = {"b", "3", "4"};
  tables[1].rows = {{"c", "5", "6"}};
  tables[1].page_number = 5;
  segs.push_back({"x", 4, table_segment_label(4, 1)});
  segs.push_back({"y", 5, table_segment_label(5, 1)});
  merge_cross_page_table_fragments(segs, tables);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].rows.size(), 3u);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_TRUE(segs[0].text.starts_with("## 表格 · 第 4 页 · 1\n\n")) << segs[0].text;

  // A repeated header on the next page starts a table of its own.
  std::vector<ingest::TableData> repeated(2, tables[0]);
  repeated[1].page_number = 5;
  std::vector<ingest::TextSegment> segs2{{"x", 4, table_segment_label(4, 1)},
                                         {"y", 5, table_segment_label(5, 1)}};
  merge_cross_page_table_fragments(segs2, repeated);
  EXPECT_EQ(repeated.size(), 2u);
}

TEST(PdfWire, OutputSurvivesTheRoundTripAndDamageIsRefused) {
  ingest::ParseOutput out;
  out.segments.push_back({"text", 2, std::string("table_pdf_p2_n1")});
  ingest::TableData t;
  t.headers = {"a"};
  t.rows = {{"b", "c"}};
  t.ruled = true;
  out.tables.push_back(t);
  ingest::ExtractedImage img;
  img.data = std::string("\xff\xd8\x00jpeg", 7);
  img.format = "jpeg";
  img.anchor = 3;
  img.page_render = true;
  out.images.push_back(img);
  out.metadata.title = "T";
  out.metadata.page_count = 4;
  out.metadata.engine = "pdfium";
  const auto bytes = encode_output(out);
  const auto back = decode_output(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->segments[0].section, "table_pdf_p2_n1");
  EXPECT_EQ(back->tables[0].rows[0][1], "c");
  EXPECT_TRUE(back->tables[0].ruled);
  EXPECT_EQ(back->images[0].data, img.data);
  EXPECT_TRUE(back->images[0].page_render);
  EXPECT_EQ(back->metadata.engine, std::optional<std::string_view>("pdfium"));
  EXPECT_FALSE(decode_output(bytes.substr(0, bytes.size() - 3)));
  EXPECT_FALSE(decode_output(bytes.substr(0, bytes.size() / 2) + "NOLVAPDF1"));
}

}  // namespace
}  // namespace nolva::rag::pdf
