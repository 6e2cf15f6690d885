#include "rag/ingest/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "rag/ingest/route.hpp"
#include "rag/ingest/unsupported.hpp"
#include "rag/vault/unicode_space.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest::pipeline {

namespace fs = std::filesystem;

void append_table_sections(std::vector<TextSegment>& segments,
                           const std::vector<TableData>& tables) {
  std::size_t number = 0;
  for (const auto& table : tables) {
    const auto markdown = render_table_as_markdown(table);
    if (!markdown) continue;
    ++number;
    const auto heading = table.caption ? fmt::format("## 表格 · {}", *table.caption)
                                       : fmt::format("## 表格 {}", number);
    segments.push_back({fmt::format("{}\n\n{}", heading, vault::trim_end_ws(*markdown)),
                        table.page_number, fmt::format("table_{}", number)});
  }
}

std::expected<IngestResult, std::string> IngestPipeline::process_file(const fs::path& path) const {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(fmt::format("Cannot stat file: {}: {}", quoted_path(path), ec.message()));
  if (size > kMaxFileBytes)
    return std::unexpected(
        fmt::format("File too large: {} bytes (max {} bytes)", size, kMaxFileBytes));
  std::string ext = path.has_extension() ? path.extension().string().substr(1) : std::string();
  if (ext.empty() || !util::is_valid_utf8(ext)) ext = "txt";
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto kind = classify_unsupported(ext)) return std::unexpected(user_message(*kind, ext));
  const auto parser = route_parser(ext);
  if (!parser) return std::unexpected(user_message(UnsupportedKind::kOther, ext));
  auto parsed = parser->parse(path);
  if (!parsed)
    return std::unexpected(fmt::format("Failed to parse {}: {}", quoted_path(path), parsed.error()));

  IngestResult result;
  result.file_type = ext;
  result.segments = std::move(parsed->segments);
  if (result.segments.empty() && parsed->tables.empty())
    result.warnings.push_back(
        fmt::format("No content extracted from '{}' (type: {})", path.string(), ext));
  // A PDF's text already holds its tables.
  if (ext != "pdf") append_table_sections(result.segments, parsed->tables);
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    if (i > 0) result.text += "\n\n";
    result.text += result.segments[i].text;
  }
  result.tables = std::move(parsed->tables);
  result.images = std::move(parsed->images);
  result.metadata = std::move(parsed->metadata);
  const auto chunks = chunker_.chunk(result.segments);
  result.chunk_count = chunks.size();
  for (const auto& c : chunks) result.total_tokens += c.token_count;
  return result;
}

}  // namespace nolva::rag::ingest::pipeline
