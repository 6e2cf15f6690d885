#pragma once

// The value types every PDF page analysis works on. Geometry is PDF page space: points,
// origin bottom-left, y growing upward ("top" is the larger y), 32-bit floats. Nothing
// here refers back to engine objects, so a page's model outlives the engine's page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::pdf {

using ingest::TableData;

struct PageChar {
  char32_t ch = 0;
  float size = 0;  // font size times the vertical scale of the text matrix
  float baseline = 0;
  float x0 = 0, x1 = 0;
  float height = 0;
  float top = 0;
  bool bold = false;
  // Left and right of the character's advance box (font metrics rather than ink); equal
  // to x0/x1 when the engine cannot tell. Used only to find word spaces.
  float adv_x0 = 0, adv_x1 = 0;
};

struct LineCell {
  std::string text;  // trimmed; empty for an empty column of a ruled row
  float x0 = 0, x1 = 0;
};

struct PageLine {
  std::vector<LineCell> cells;  // left to right, never empty
  std::string text;             // cells joined with " ", trimmed, never empty
  std::uint64_t bold_chars = 0;
  std::uint64_t char_count = 0;
  float font_size = 0;
  float y = 0;  // baseline of the line's highest character
  float height = 0;
};

struct VRule {
  float x, top, bottom;  // top >= bottom
};
struct HRule {
  float y, left, right;  // left <= right
};
struct FrameRect {
  float x0, x1, y0, y1;  // y1 is the top edge
};

struct PageVectorGrid {
  std::vector<VRule> verticals;  // merged, ascending x
  std::vector<HRule> horizontals;
  std::vector<VRule> raw_verticals;
  std::vector<HRule> raw_horizontals;
  std::vector<FrameRect> rects;  // at least 24 wide and 12 high
};

struct ColumnTemplate {
  std::vector<float> lefts, rights, centers;
  std::size_t n_cols = 0;
  float tolerance = 8.0f;
  bool confident = false;
};

// Half-open range of page-line indices.
struct LineRange {
  std::size_t start = 0, end = 0;
};

struct TableTriple {
  TableData table;
  LineRange range;
  ColumnTemplate columns;
};

using ConsumedSet = std::unordered_set<std::size_t>;

struct PageBlock {
  std::variant<std::string, TableData> value;  // prose Markdown or a table
};

struct PageWalk {
  std::vector<PageBlock> blocks;
  std::vector<std::vector<std::string>> leading_rows;
  std::optional<ColumnTemplate> trailing_template;
};

}  // namespace nolva::rag::pdf
