#include "db/memory_retrieval.hpp"

#include <algorithm>
#include <unordered_map>

#include "log/logging.hpp"

namespace nolva::db::memories {

std::vector<MemoryMaterial> retrieve_memory(MemoryStore* store, const std::string& identity_id,
                                            const std::vector<std::string>& queries,
                                            const std::vector<std::string>& keywords) {
  if (!store) return {};
  std::unordered_map<std::string, float> scores;
  if (!queries.empty()) {
    try {
      for (auto& [id, score] :
           store->vector_prefilter_batch(identity_id, queries, kRetrievalTopKPerQuery)) {
        auto [it, fresh] = scores.try_emplace(id, score);
        if (!fresh && score > it->second) it->second = score;
      }
    } catch (const std::exception& e) {
      logging::get("agent::retrieval::orchestrator")
          ->debug("memory vector_prefilter_batch failed error={} query_count={}", e.what(),
                  queries.size());
    }
  }
  if (!keywords.empty()) {
    try {
      // Keyword hits rank after every vector hit; a vector hit keeps its score.
      for (auto& id : store->substring_search_ids(identity_id, keywords, kRetrievalPerKeyword)) {
        scores.try_emplace(std::move(id), 0.0f);
      }
    } catch (const std::exception&) {
    }
  }
  if (scores.empty()) return {};
  std::vector<std::pair<std::string, float>> ranked(scores.begin(), scores.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > kRetrievalMaxRead) ranked.resize(kRetrievalMaxRead);
  std::vector<std::string> ids;
  for (const auto& r : ranked) ids.push_back(r.first);
  std::vector<Memory> memories;
  try {
    memories = store->read_selected(identity_id, ids);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<MemoryMaterial> out;
  out.reserve(memories.size());
  for (auto& m : memories) {
    out.push_back({"mem:" + m.id, std::move(m.name), std::move(m.description), std::move(m.content),
                   scores[m.id]});
  }
  return out;
}

}  // namespace nolva::db::memories
