#include "rag/ingest/route.hpp"

#include "rag/ingest/parsers/parsers.hpp"
#include "rag/ingest/unsupported.hpp"

namespace nolva::rag::ingest {

std::unique_ptr<FileParser> route_parser(std::string_view ext) {
  if (classify_unsupported(ext)) return nullptr;
  if (ext == "md" || ext == "mdx" || ext == "markdown") return std::make_unique<MarkdownParser>();
  if (ext == "pdf") return std::make_unique<PdfParser>();
  if (ext == "xls" || ext == "xlsx") return std::make_unique<XlsxParser>();
  if (ext == "csv") return std::make_unique<CsvParser>();
  if (ext == "htm" || ext == "html") return std::make_unique<HtmlParser>();
  if (ext == "docx") return std::make_unique<DocxParser>();
  if (ext == "pptx") return std::make_unique<PptxParser>();
  return std::make_unique<PlainTextParser>();
}

}  // namespace nolva::rag::ingest
