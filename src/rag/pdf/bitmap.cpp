#include "rag/pdf/bitmap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "log/logging.hpp"
#include "rag/pdf/jpeg.hpp"
#include "rag/pdf/loader.hpp"

namespace nolva::rag::pdf {
namespace {

auto log() { return logging::get("rag::ingest::parsers::pdf::images"); }

}  // namespace

std::optional<EncodedBitmap> encode_bitmap(const engine::Api& api, engine::Bitmap bitmap) {
  const int w = api.Bitmap_GetWidth(bitmap);
  const int h = api.Bitmap_GetHeight(bitmap);
  const int stride = api.Bitmap_GetStride(bitmap);
  const auto* buf = static_cast<const std::uint8_t*>(api.Bitmap_GetBuffer(bitmap));
  PixelLayout layout;
  switch (api.Bitmap_GetFormat(bitmap)) {
    case engine::kBitmapGray:
      layout = PixelLayout::Gray;
      break;
    case engine::kBitmapBgr:
      layout = PixelLayout::Bgr;
      break;
    case engine::kBitmapBgrx:
      layout = PixelLayout::Bgrx;
      break;
    case engine::kBitmapBgra:
      layout = PixelLayout::Bgra;
      break;
    default:
      return std::nullopt;
  }
  auto data = encode_jpeg(buf, w, h, stride, layout);
  if (!data) return std::nullopt;
  return EncodedBitmap{std::move(*data), w, h};
}

std::pair<int, int> render_size(float page_width, float page_height) {
  if (!(page_width > 0) || !(page_height > 0)) return {0, 0};
  double w = kRenderWidth;
  double h = w * page_height / page_width;
  if (h > kRenderMaxHeight) {
    w = w * kRenderMaxHeight / h;
    h = kRenderMaxHeight;
  }
  return {std::max(1, static_cast<int>(std::lround(w))),
          std::max(1, static_cast<int>(std::lround(h)))};
}

std::vector<ingest::ExtractedImage> render_scanned_pages_with_pdfium(
    const engine::Api& api, engine::Document doc, const std::vector<std::uint32_t>& pages) {
  std::vector<ingest::ExtractedImage> out;
  const std::set<std::uint32_t> wanted(pages.begin(), pages.end());
  if (wanted.empty()) return out;
  const int count = api.GetPageCount(doc);
  for (int i = 0; i < count; ++i) {
    const auto p = static_cast<std::uint32_t>(i + 1);
    if (p > *wanted.rbegin()) break;
    if (!wanted.contains(p)) continue;
    auto page = api.LoadPage(doc, i);
    if (page == nullptr) break;
    const auto [w, h] = render_size(api.GetPageWidthF(page), api.GetPageHeightF(page));
    engine::Bitmap bitmap = w > 0 ? api.Bitmap_Create(w, h, 0) : nullptr;
    if (bitmap == nullptr) {
      log()->warn("PDFium page render failed page={} error={}", p, "bitmap could not be created");
      api.ClosePage(page);
      continue;
    }
    api.Bitmap_FillRect(bitmap, 0, 0, w, h, 0xFFFFFFFFul);
    api.RenderPageBitmap(bitmap, page, 0, 0, w, h, 0, engine::kRenderAnnot);
    auto encoded = encode_bitmap(api, bitmap);
    api.Bitmap_Destroy(bitmap);
    api.ClosePage(page);
    if (!encoded) continue;
    ingest::ExtractedImage img;
    img.data = std::move(encoded->data);
    img.format = "jpeg";
    img.width = static_cast<std::uint32_t>(encoded->width);
    img.height = static_cast<std::uint32_t>(encoded->height);
    img.anchor = p;
    img.page_render = true;
    out.push_back(std::move(img));
  }
  return out;
}

std::expected<std::vector<ingest::ExtractedImage>, std::string> render_scanned_pages_from_path(
    const engine::Api& api, const std::filesystem::path& path,
    const std::vector<std::uint32_t>& pages) {
  auto guard = pdfium_document_guard();
  auto doc = api.LoadDocument(path.c_str(), nullptr);
  if (doc == nullptr) {
    return std::unexpected(fmt::format("PDFium load for scan render: {}: error {}",
                                       ingest::quoted_path(path), api.GetLastError()));
  }
  auto out = render_scanned_pages_with_pdfium(api, doc, pages);
  api.CloseDocument(doc);
  return out;
}

}  // namespace nolva::rag::pdf
