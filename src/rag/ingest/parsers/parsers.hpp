#pragma once

// The document formats the knowledge base reads. Each parser is a stateless value: one
// instance may serve any number of threads at once. Which parser reads which extension
// is decided by route_parser alone.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::ingest {

#define NOLVA_DECLARE_PARSER(Name)                                          \
  class Name final : public FileParser {                                    \
   public:                                                                  \
    ParseResult parse(const std::filesystem::path& path) const override;    \
    std::vector<std::string_view> supported_types() const override;        \
  };

NOLVA_DECLARE_PARSER(MarkdownParser)
NOLVA_DECLARE_PARSER(PlainTextParser)
NOLVA_DECLARE_PARSER(HtmlParser)
NOLVA_DECLARE_PARSER(CsvParser)
NOLVA_DECLARE_PARSER(XlsxParser)
NOLVA_DECLARE_PARSER(DocxParser)
NOLVA_DECLARE_PARSER(PptxParser)
NOLVA_DECLARE_PARSER(PdfParser)

#undef NOLVA_DECLARE_PARSER

// The Markdown parser after reading the file; never fails.
ParseOutput parse_markdown(std::string_view text);

// Plain text cut into paragraphs at blank lines ("paragraph_<n>", n counting every
// piece, empty ones too).
ParseOutput parse_plain_text(std::string_view text);

// The HTML parser after reading (and sniffing) the file: decode, DOM, Markdown text.
ParseOutput parse_html_bytes(std::string_view bytes);

// The CSV parser after reading the file; the error is the reader's complaint.
std::expected<ParseOutput, std::string> parse_csv_bytes(std::string_view bytes,
                                                        std::optional<std::string> caption);

// The A1 column letters of a 0-based column index: 0 → A, 26 → AA.
std::string column_letters(std::uint32_t column);

}  // namespace nolva::rag::ingest
