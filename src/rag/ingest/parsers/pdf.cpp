// PDF files: a stand-in until the PDF engine is part of the build. It answers with a
// clear error rather than showing the raw bytes as text.

#include <fmt/format.h>

#include "rag/ingest/parsers/parsers.hpp"

namespace nolva::rag::ingest {

ParseResult PdfParser::parse(const std::filesystem::path& path) const {
  return std::unexpected(fmt::format("Failed to read PDF file: {}: PDF 解析尚未接入，暂时无法读取 PDF 文件",
                                     quoted_path(path)));
}

std::vector<std::string_view> PdfParser::supported_types() const { return {"pdf"}; }

}  // namespace nolva::rag::ingest
