#pragma once

// The engine pass over one document: per page the ruling grid, embedded images, prose
// and tables (a table left open at a page's end takes the next page's leading rows);
// then renders of pages that yielded almost no text, and the cross-page table merge.

#include <expected>
#include <filesystem>
#include <string>

#include "rag/ingest/parse_model.hpp"
#include "rag/pdf/pdfium_api.hpp"

namespace nolva::rag::pdf {

inline constexpr std::string_view kPdfiumEngine = "pdfium";
inline constexpr std::size_t kLowTextChars = 20;
inline constexpr std::size_t kMaxPageRenders = 50;

// The caller holds the document lock. The only error is a document that cannot be opened.
std::expected<ingest::ParseOutput, std::string> parse_with_pdfium(
    const engine::Api& api, const std::filesystem::path& path);

}  // namespace nolva::rag::pdf
