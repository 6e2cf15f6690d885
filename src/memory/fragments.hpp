#pragma once

// The answer of the forked extraction agent turned into proposed memories: the first JSON
// array of the text, read with repair, else object by object, else field by field. Never
// fails; every loss is a log line.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/memories.hpp"

namespace nolva::memory::fragments {

struct MemoryFragment {
  std::string name;         // never empty
  std::string description;  // may be empty
  std::string type;         // as written; "project" when the agent gave none
  std::string body;         // never empty
};

inline constexpr std::size_t kNameMaxChars = 200;
inline constexpr std::size_t kBodyMaxChars = 8192;
inline constexpr std::size_t kDescriptionMaxChars = 400;
inline constexpr std::size_t kTypeMaxChars = 32;

std::vector<MemoryFragment> parse_memory_fragments(std::string_view answer);

// {"name", "description", "type", "body"} read field by field from one object's text, or
// nothing when the name or the body is missing or empty.
std::optional<boost::json::object> partial_recover_object(std::string_view candidate);

// The memory a fragment becomes for `identity_id`; the kind by exact comparison.
db::memories::NewMemory to_new_memory(const MemoryFragment& f, const std::string& identity_id);

}  // namespace nolva::memory::fragments
