#pragma once

// Engine bitmaps as JPEG pictures, and whole-page renders of scanned pages for the
// vision stage.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rag/ingest/parse_model.hpp"
#include "rag/pdf/pdfium_api.hpp"

namespace nolva::rag::pdf {

inline constexpr int kRenderWidth = 1600;
inline constexpr int kRenderMaxHeight = 2400;

struct EncodedBitmap {
  std::string data;
  int width = 0, height = 0;
};

// None when the bitmap's format is unknown or encoding fails. Does not destroy it.
std::optional<EncodedBitmap> encode_bitmap(const engine::Api& api, engine::Bitmap bitmap);

// The pixel size of a page rendered 1600 wide, scaled down to at most 2400 high.
std::pair<int, int> render_size(float page_width, float page_height);

// Pages (1-based, any order, duplicates once) of an open document as JPEG page renders in
// page order; pages that fail are logged and left out. The caller holds the document lock.
std::vector<ingest::ExtractedImage> render_scanned_pages_with_pdfium(
    const engine::Api& api, engine::Document doc, const std::vector<std::uint32_t>& pages);

// Opens the file itself under the document lock.
std::expected<std::vector<ingest::ExtractedImage>, std::string> render_scanned_pages_from_path(
    const engine::Api& api, const std::filesystem::path& path,
    const std::vector<std::uint32_t>& pages);

}  // namespace nolva::rag::pdf
