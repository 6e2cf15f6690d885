#pragma once

// The memory source of turn-zero retrieval: the identity's memories closest
// to the turn's query texts (vector pre-filter) or naming its keywords,
// ranked, read with their access counted.
//
// Blocking (embedding and database work): the retrieval pipeline runs it on
// the blocking pool under its own time limit. Never fails: every failure
// inside gives fewer or no materials.

#include <string>
#include <vector>

#include "db/memories.hpp"

namespace nolva::db::memories {

// One retrieved memory as the turn-zero pipeline receives it.
struct MemoryMaterial {
  std::string id;  // "mem:" + the memory id
  std::string name;
  std::string description;
  std::string content;  // stored content, header included
  float score = 0;
};

inline constexpr std::size_t kRetrievalTopKPerQuery = 5;
inline constexpr std::size_t kRetrievalPerKeyword = 3;
inline constexpr std::size_t kRetrievalMaxRead = 15;

// Best first; `store` may be null (no memory store: nothing).
std::vector<MemoryMaterial> retrieve_memory(MemoryStore* store, const std::string& identity_id,
                                            const std::vector<std::string>& queries,
                                            const std::vector<std::string>& keywords);

}  // namespace nolva::db::memories
