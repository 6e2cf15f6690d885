#include "rag/pdf/vector_grid.hpp"

#include <algorithm>
#include <cmath>

#include "log/logging.hpp"
#include "rag/pdf/bitmap.hpp"

namespace nolva::rag::pdf {
namespace {

auto log() { return logging::get("rag::ingest::parsers::pdf"); }

void classify(const SegPoint& a, const SegPoint& b, PageVectorGrid& grid) {
  const float dx = std::abs(a.x - b.x);
  const float dy = std::abs(a.y - b.y);
  if (dx <= 1.0f && dy >= 3.0f) {
    if (grid.raw_verticals.size() < kMaxRulesPerPage) {
      grid.raw_verticals.push_back(VRule{(a.x + b.x) / 2, std::max(a.y, b.y), std::min(a.y, b.y)});
    }
  } else if (dx >= 3.0f && dy <= 1.0f) {
    if (grid.raw_horizontals.size() < kMaxRulesPerPage) {
      grid.raw_horizontals.push_back(
          HRule{(a.y + b.y) / 2, std::min(a.x, b.x), std::max(a.x, b.x)});
    }
  }
}

bool near(float a, float b) { return std::abs(a - b) <= 0.5f; }

void handle_subpath(std::vector<SegPoint>& p, PageVectorGrid& grid) {
  const std::size_t k = p.size() - 1;
  if (k == 0 || k >= 5) return;
  if (k == 1) {
    classify(p[0], p[1], grid);
    return;
  }
  if (k == 2) {
    classify(p[0], p[1], grid);
    classify(p[1], p[2], grid);
    return;
  }
  if (k == 3) p.push_back(p[0]);
  const bool closed = near(p[4].x, p[0].x) && near(p[4].y, p[0].y);
  const bool a =
      near(p[0].x, p[1].x) && near(p[1].y, p[2].y) && near(p[2].x, p[3].x) && near(p[3].y, p[4].y);
  const bool b =
      near(p[0].y, p[1].y) && near(p[1].x, p[2].x) && near(p[2].y, p[3].y) && near(p[3].x, p[4].x);
  if (!closed || !(a || b)) return;
  float x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const auto& q : p) {
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
  }
  if (x1 - x0 >= 24.0f && y1 - y0 >= 12.0f) grid.rects.push_back(FrameRect{x0, x1, y0, y1});
  for (std::size_t i = 0; i < 4; ++i) classify(p[i], p[i + 1], grid);
}

}  // namespace

void add_path_segments(const std::vector<SegPoint>& segs, PageVectorGrid& grid) {
  std::vector<SegPoint> sub;
  bool open = false;
  for (const auto& s : segs) {
    if (s.kind == engine::kSegMoveTo) {
      if (open) handle_subpath(sub, grid);
      sub.assign(1, s);
      open = true;
    } else if (open && s.kind == engine::kSegLineTo) {
      sub.push_back(s);
    }
  }
  if (open) handle_subpath(sub, grid);
}

void merge_rules(PageVectorGrid& grid) {
  auto vs = grid.raw_verticals;
  std::stable_sort(vs.begin(), vs.end(), [](const VRule& a, const VRule& b) { return a.x < b.x; });
  grid.verticals.clear();
  for (const auto& r : vs) {
    if (!grid.verticals.empty() && std::abs(r.x - grid.verticals.back().x) <= 2.0f) {
      auto& m = grid.verticals.back();
      m.x = (m.x + r.x) / 2;
      m.top = std::max(m.top, r.top);
      m.bottom = std::min(m.bottom, r.bottom);
    } else {
      grid.verticals.push_back(r);
    }
  }
  auto hs = grid.raw_horizontals;
  std::stable_sort(hs.begin(), hs.end(), [](const HRule& a, const HRule& b) { return a.y < b.y; });
  grid.horizontals.clear();
  for (const auto& r : hs) {
    if (!grid.horizontals.empty() && std::abs(r.y - grid.horizontals.back().y) <= 2.0f) {
      auto& m = grid.horizontals.back();
      m.y = (m.y + r.y) / 2;
      m.left = std::min(m.left, r.left);
      m.right = std::max(m.right, r.right);
    } else {
      grid.horizontals.push_back(r);
    }
  }
}

PageVectorGrid build_page_vector_grid(const engine::Api& api, engine::Page page) {
  PageVectorGrid grid;
  const int n = api.Page_CountObjects(page);
  std::size_t budget = kMaxSegmentsPerPage;
  std::vector<SegPoint> segs;
  for (int i = 0; i < n && budget > 0; ++i) {
    auto obj = api.Page_GetObject(page, i);
    if (obj == nullptr || api.PageObj_GetType(obj) != engine::kObjPath) continue;
    int fill = 0;
    engine::Bool stroke = 0;
    if (!api.Path_GetDrawMode(obj, &fill, &stroke)) {
      stroke = 0;
      fill = 1;
    }
    if (!stroke && fill == engine::kFillNone) continue;
    const int count = api.Path_CountSegments(obj);
    if (count <= 0) continue;
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(count), budget);
    budget -= take;
    segs.clear();
    for (std::size_t s = 0; s < take; ++s) {
      auto seg = api.Path_GetPathSegment(obj, static_cast<int>(s));
      if (seg == nullptr) continue;
      float x = 0, y = 0;
      if (!api.PathSegment_GetPoint(seg, &x, &y)) continue;
      int kind = api.PathSegment_GetType(seg);
      if (kind != engine::kSegLineTo && kind != engine::kSegBezierTo &&
          kind != engine::kSegMoveTo) {
        kind = engine::kSegUnknown;
      }
      segs.push_back(SegPoint{x, y, kind});
    }
    add_path_segments(segs, grid);
  }
  merge_rules(grid);
  return grid;
}

void collect_page_images(const engine::Api& api, engine::Document doc, engine::Page page,
                         std::uint32_t page_number, ImageState& state,
                         std::vector<ingest::ExtractedImage>& images) {
  const int n = api.Page_CountObjects(page);
  for (int i = 0; i < n; ++i) {
    auto obj = api.Page_GetObject(page, i);
    if (obj == nullptr || api.PageObj_GetType(obj) != engine::kObjImage) continue;
    engine::ImageMetadata meta{};
    if (!api.ImageObj_GetImageMetadata(obj, page, &meta)) continue;
    if (meta.width < 50 || meta.height < 50) continue;
    // Checked before the engine decodes anything: a forged size must not cost memory.
    if (static_cast<std::uint64_t>(meta.width) * meta.height > kMaxImagePixels) continue;
    auto bitmap = api.ImageObj_GetRenderedBitmap(doc, page, obj);
    if (bitmap == nullptr) continue;
    auto encoded = encode_bitmap(api, bitmap);
    api.Bitmap_Destroy(bitmap);
    if (!encoded || encoded->data.size() < 100) continue;
    const auto key = std::make_tuple(meta.width, meta.height, encoded->data.size());
    if (!state.seen.insert(key).second) continue;
    if (images.size() >= kMaxImagesPerDocument) {
      if (!state.cap_logged) {
        state.cap_logged = true;
        log()->warn("内嵌图数量达到上限,其余图片将被忽略(成本护栏) cap={}", kMaxImagesPerDocument);
      }
      continue;
    }
    ingest::ExtractedImage img;
    img.data = std::move(encoded->data);
    img.format = "jpeg";
    img.width = meta.width;
    img.height = meta.height;
    img.anchor = page_number;
    images.push_back(std::move(img));
  }
}

}  // namespace nolva::rag::pdf
