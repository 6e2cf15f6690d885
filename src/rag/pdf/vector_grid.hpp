#pragma once

// Two scans over the graphic objects of one engine page: the ruling grid the table
// finders use (straight strokes, merged rules, frame rectangles), and the page's embedded
// raster images as JPEG pictures, capped per document since each may go to a vision
// model later.

#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "rag/ingest/parse_model.hpp"
#include "rag/pdf/page_model.hpp"
#include "rag/pdf/pdfium_api.hpp"

namespace nolva::rag::pdf {

// Bounds that keep a hostile page from costing unbounded time in the finders: rule
// entries kept per orientation and page, and path segments read per page.
inline constexpr std::size_t kMaxRulesPerPage = 5000;
inline constexpr std::size_t kMaxSegmentsPerPage = 200000;

inline constexpr std::size_t kMaxImagesPerDocument = 200;
// Images whose decoded RGBA pixels would pass this are skipped before the engine decodes them.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

// The image state of one document.
struct ImageState {
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> seen;
  bool cap_logged = false;
};

// One subpath point as the engine reports it.
struct SegPoint {
  float x, y;
  int kind;  // engine::kSeg*
};

// Adds the rules and rectangles of one path (its segments in order) to the grid's raw
// lists and rects; used by build_page_vector_grid and directly by tests.
void add_path_segments(const std::vector<SegPoint>& segs, PageVectorGrid& grid);
// Fills verticals/horizontals from the raw lists.
void merge_rules(PageVectorGrid& grid);

PageVectorGrid build_page_vector_grid(const engine::Api& api, engine::Page page);

void collect_page_images(const engine::Api& api, engine::Document doc, engine::Page page,
                         std::uint32_t page_number, ImageState& state,
                         std::vector<ingest::ExtractedImage>& images);

}  // namespace nolva::rag::pdf
