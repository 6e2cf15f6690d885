#pragma once

// Parses one local file outside the knowledge base: size check, parser by extension,
// text, chunk count. Nothing is stored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "rag/ingest/chunker.hpp"
#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::ingest::pipeline {

inline constexpr std::uint64_t kMaxFileBytes = 52428800;

struct IngestResult {
  std::string text;  // the segments' texts joined with "\n\n"
  std::vector<TextSegment> segments;
  std::string file_type;  // the lower-case extension used for routing, "txt" when none
  std::vector<std::string> warnings;
  std::vector<TableData> tables;  // the parser's tables, unchanged
  std::vector<ExtractedImage> images;
  DocumentMetadata metadata;
  std::size_t chunk_count = 0;
  std::size_t total_tokens = 0;
};

class IngestPipeline {
 public:
  IngestPipeline(std::size_t chunk_size, std::size_t min_chunk_tokens, std::size_t overlap)
      : chunker_(chunk_size, min_chunk_tokens, overlap) {}

  // The error is the text shown to the user. Blocking.
  std::expected<IngestResult, std::string> process_file(const std::filesystem::path& path) const;

 private:
  TextChunker chunker_;
};

// The parser's tables as text segments after its own ("## 表格 n" or "## 表格 · caption",
// then the Markdown table; section "table_n").
void append_table_sections(std::vector<TextSegment>& segments, const std::vector<TableData>& tables);

}  // namespace nolva::rag::ingest::pipeline
