#include "memory/keyword_fallback.hpp"

#include <algorithm>

#include "memory/unicode.hpp"

namespace nolva::memory::keyword {

namespace {

// Tab, line feed, comma, semicolon, vertical bar, ideographic comma, full-width comma.
constexpr std::string_view kSeparators[] = {"\t", "\n", ",", ";", "|", "\u3001", "\uFF0C"};

// The length of the separator at `i`, or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  for (std::string_view sep : kSeparators) {
    if (s.substr(i, sep.size()) == sep) return sep.size();
  }
  return 0;
}

}  // namespace

std::vector<std::string> keywords_of(std::string_view query) {
  const std::string_view trimmed = unicode::trim(query);
  if (trimmed.size() < 2) return {};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    if (const std::size_t n = separator_at(trimmed, i); n > 0) {
      pieces.push_back(trimmed.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  pieces.push_back(trimmed.substr(start));
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    piece = unicode::trim(piece);
    if (piece.size() >= 2) out.push_back(unicode::to_lower(piece));
  }
  return out;
}

std::vector<db::memories::Memory> keyword_fallback_memories(db::memories::MemoryStore& store,
                                                            const std::string& identity_id,
                                                            std::string_view query,
                                                            std::size_t limit) {
  const auto keywords = keywords_of(query);
  if (keywords.empty()) return {};
  const auto headers = store.scan_headers(identity_id, db::memories::MemoryStore::kSearchWindow);
  std::vector<std::pair<std::string, std::size_t>> scored;
  for (const auto& h : headers) {
    const std::string text = unicode::to_lower(h.name + " " + h.description);
    std::size_t score = 0;
    for (const auto& k : keywords) score += text.find(k) != std::string::npos ? 1 : 0;
    if (score > 0) scored.emplace_back(h.id, score);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (scored.size() > limit) scored.resize(limit);
  if (scored.empty()) return {};
  std::vector<std::string> ids;
  for (auto& [id, score] : scored) ids.push_back(std::move(id));
  return store.read_selected(identity_id, ids);
}

}  // namespace nolva::memory::keyword
