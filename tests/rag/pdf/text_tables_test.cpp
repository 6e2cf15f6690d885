// Tables found from text alignment, and the walker's choice among finders, on hand-made
// page lines.

#include "rag/pdf/text_tables.hpp"

#include <gtest/gtest.h>

#include "rag/pdf/page_walker.hpp"
#include "rag/pdf/table_merge.hpp"

namespace nolva::rag::pdf {
namespace {

PageLine line(std::vector<std::pair<std::string, float>> cells, float y) {
  PageLine l;
  for (auto& [t, x] : cells) {
    l.cells.push_back(LineCell{t, x, x + 6.0f * static_cast<float>(t.size())});
    l.text += (l.text.empty() ? "" : " ") + t;
  }
  l.char_count = l.text.size();
  l.font_size = 10;
  l.height = 10;
  l.y = y;
  return l;
}

TEST(PdfTextTables, AlignedColumnsUnderAHeaderBecomeATable) {
  std::vector<PageLine> lines{
      line({{"Quarterly figures for the region", 50}}, 700),
      line({{"Region", 50}, {"Units", 200}, {"Revenue", 350}}, 680),
      line({{"North", 50}, {"120", 205}, {"3400", 352}}, 666),
      line({{"South", 50}, {"95", 205}, {"2900", 352}}, 652),
      line({{"East", 50}, {"143", 205}, {"4100", 352}}, 638),
      line({{"## Notes", 50}}, 600),
  };
  ConsumedSet consumed;
  const auto tables = detect_tables_with_ranges_pre_consumed(lines, consumed);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].table.headers, (std::vector<std::string>{"Region", "Units", "Revenue"}));
  ASSERT_EQ(tables[0].table.rows.size(), 3u);
  EXPECT_EQ(tables[0].table.rows[2], (std::vector<std::string>{"East", "143", "4100"}));
  EXPECT_EQ(tables[0].table.caption, "Quarterly figures for the region");
  EXPECT_EQ(tables[0].range.start, 0u);
  EXPECT_TRUE(tables[0].columns.confident);
  EXPECT_FLOAT_EQ(tables[0].columns.tolerance, 40.0f);
}

TEST(PdfTextTables, StrictSnapFailsWhenTwoCellsMeetAndFuzzyJoinsThem) {
  ColumnTemplate t;
  t.lefts = {50, 150};
  t.rights = {80, 180};
  t.centers = {65, 165};
  t.n_cols = 2;
  t.tolerance = 8;
  const std::vector<LineCell> cells{{"a", 50, 56}, {"b", 60, 66}};
  EXPECT_FALSE(snap_line_to_template_strict(cells, t));
  const auto fuzzy = snap_line_to_template_fuzzy(cells, t);
  EXPECT_EQ(fuzzy.first, (std::vector<std::string>{"a b", ""}));
}

TEST(PdfTextTables, LeadingRowsOfTheNextPageFollowThePreviousColumns) {
  ColumnTemplate t;
  t.lefts = {50, 200, 350};
  t.rights = {100, 240, 390};
  t.centers = {75, 220, 370};
  t.n_cols = 3;
  t.tolerance = 8;
  t.confident = true;
  // A row of short values reads like a header of its own; a longer name does not.
  std::vector<PageLine> lines{line({{"Western district", 50}, {"77", 205}, {"2100", 352}}, 780),
                              line({{"1. 概述", 50}}, 760),
                              line({{"Central", 50}, {"10", 205}, {"30", 352}}, 740)};
  ConsumedSet consumed;
  const auto rows = cross_page_leading_salvage(lines, t, consumed);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Western district", "77", "2100"}));
  EXPECT_EQ(consumed, ConsumedSet{0});
  t.confident = false;
  ConsumedSet none;
  EXPECT_TRUE(cross_page_leading_salvage(lines, t, none).empty());
}

TEST(PdfTextTables, CaptionParagraphMovesFromProseToTheTable) {
  std::string text = "Some prose here.\n\nTable 3 Sales by region\n";
  EXPECT_EQ(promote_trailing_banner_in_prose(text), "Table 3 Sales by region");
  EXPECT_EQ(text, "Some prose here.");
  std::string plain = "A sentence that ends.";
  EXPECT_FALSE(promote_trailing_banner_in_prose(plain));
  EXPECT_EQ(plain, "A sentence that ends.");
}

TEST(PdfWalker, EmptyPageGivesAnEmptyWalk) {
  const auto walk = walk_page({}, nullptr, nullptr);
  EXPECT_TRUE(walk.blocks.empty());
  EXPECT_TRUE(walk.leading_rows.empty());
  EXPECT_FALSE(walk.trailing_template);
}

}  // namespace
}  // namespace nolva::rag::pdf
