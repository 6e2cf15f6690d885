#pragma once

// Keywords for graph retrieval: the model splits a question into high-level
// keywords (themes, for relationships) and low-level ones (entities and terms).
// Extraction never fails a query: every failure ends in empty lists.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rag/store/adapters.hpp"

namespace nolva::rag::store {

struct ExtractedKeywords {
  std::vector<std::string> high_level;
  std::vector<std::string> low_level;
  bool operator==(const ExtractedKeywords&) const = default;
};

// Reads the model's answer leniently: the first ```json fence, else the first
// plain fence, else the outermost braces, else the whole text; then an object
// {"high_level_keywords": [...], "low_level_keywords": [...]} (camelCase names
// accepted) or an array [high, low]. Anything unreadable gives empty lists.
ExtractedKeywords parse_keywords(std::string_view answer);

// One per query engine. Answers are cached by the trimmed question in an LRU
// of kCacheCapacity entries; the cache lock is never held across the model call.
class KeywordExtractor {
 public:
  static constexpr std::size_t kCacheCapacity = 1000;

  explicit KeywordExtractor(std::shared_ptr<const RagLlm> llm,
                            std::size_t capacity = kCacheCapacity)
      : llm_(std::move(llm)), capacity_(capacity) {}

  // A blank question gives empty lists without a model call. A failed call is
  // logged and not cached; an unreadable answer is cached as empty lists.
  boost::asio::awaitable<ExtractedKeywords> extract(std::string query) const;

  std::size_t cached() const;

 private:
  using Lru = std::list<std::pair<std::string, ExtractedKeywords>>;
  std::optional<ExtractedKeywords> lookup(const std::string& key) const;
  void remember(std::string key, ExtractedKeywords value) const;

  std::shared_ptr<const RagLlm> llm_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  mutable Lru order_;  // most recently used first
  mutable std::unordered_map<std::string_view, Lru::iterator> index_;
};

}  // namespace nolva::rag::store
