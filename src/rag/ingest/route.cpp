#include "rag/ingest/route.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "rag/ingest/parsers/parsers.hpp"
#include "rag/ingest/unsupported.hpp"

namespace nolva::rag::ingest {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ParserFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_parser(std::string ext, ParserFactory factory) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  if (factory) {
    r.factories.insert_or_assign(std::move(ext), std::move(factory));
  } else {
    r.factories.erase(ext);
  }
}

std::unique_ptr<FileParser> route_parser(std::string_view ext) {
  if (classify_unsupported(ext)) return nullptr;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    if (auto it = r.factories.find(ext); it != r.factories.end()) return it->second();
  }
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
