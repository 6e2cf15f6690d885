#pragma once

// Cuts a document's segments into chunks of a bounded estimated token count with
// overlap. Text is cut at sentence ends only; tables travel whole or row-wise with
// their head repeated. No tokenizer: a character-class estimate.

#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rag/ingest/parse_model.hpp"

namespace nolva::rag::ingest {

struct ChunkData {
  std::string content;
  boost::json::object metadata;  // {"page_number", "section"} of the chunk's first piece
  std::size_t chunk_index = 0;
  std::size_t token_count = 0;
};

// One token per CJK ideograph or full-width form, one per started four other characters.
std::size_t estimate_tokens(std::string_view text);

class TextChunker {
 public:
  TextChunker(std::size_t chunk_size, std::size_t min_chunk_tokens, std::size_t overlap)
      : chunk_size_(chunk_size), min_chunk_tokens_(min_chunk_tokens), overlap_(overlap) {}

  // Pure; never fails.
  std::vector<ChunkData> chunk(const std::vector<TextSegment>& segments) const;

 private:
  std::size_t chunk_size_;
  std::size_t min_chunk_tokens_;
  std::size_t overlap_;
};

}  // namespace nolva::rag::ingest
