#pragma once

// The engine used when the main engine is missing, fails or dies: the text of the system's
// PDF-to-text tool (its layout pass, then its stream-order pass), one segment per page, and page
// renders of low-text pages from the system's PDF rasteriser. It finds no tables. Every outside
// tool runs with a time-out, its process group killed on expiry, and its output capped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::pdf {

// The engine labels of the fallback: its layout text pass, and the stream-order pass tried
// when the first yields nothing.
inline constexpr std::string_view kFallbackEngine = "pdftotext";
inline constexpr std::string_view kFallbackRawEngine = "pdftotext-raw";

struct FallbackOptions {
  // The main engine may render low-text pages in this process. Off when the main engine
  // runs isolated in a child: a document that just killed it must not be opened here.
  bool render_with_pdfium = false;
};

std::expected<ingest::ParseOutput, std::string> parse_with_fallback(
    const std::filesystem::path& path, const FallbackOptions& options = {});

// The images embedded in the pages, once per image object, in page order: JPEG and
// JPEG 2000 streams as stored, other samples encoded as JPEG. Images smaller than 50 pixels,
// larger than the pixel cap, or past the per-document cap are skipped; never fails.
std::vector<ingest::ExtractedImage> extract_embedded_images(const std::filesystem::path& path);

// Page renders (JPEG, 150 dots per inch) of the given 1-based pages; an error when the tool is
// missing or every page failed.
std::expected<std::vector<ingest::ExtractedImage>, std::string> render_pages_as_images(
    const std::filesystem::path& path, const std::vector<std::uint32_t>& pages);

}  // namespace nolva::rag::pdf
