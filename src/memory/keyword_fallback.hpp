#pragma once

// The keyword recall the memory tool falls back on when the relevance recall selects
// nothing: the query split at list separators (never at spaces), each piece matched as a
// case-insensitive substring of "name description" over the identity's 200 newest memories.

#include <string>
#include <string_view>
#include <vector>

#include "db/memories.hpp"

namespace nolva::memory::keyword {

// The lower-cased pieces of at least 2 bytes, in query order, repeats kept.
std::vector<std::string> keywords_of(std::string_view query);

// The matching memories, best first (score, then id), their accesses counted. Store
// failures propagate (DbError); blocking.
std::vector<db::memories::Memory> keyword_fallback_memories(db::memories::MemoryStore& store,
                                                            const std::string& identity_id,
                                                            std::string_view query,
                                                            std::size_t limit);

}  // namespace nolva::memory::keyword
