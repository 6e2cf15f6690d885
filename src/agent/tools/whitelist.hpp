#pragma once

// The one grammar of tool whitelists, approval lists and grant subjects: a tool name,
// optionally followed by ':' and a comma-separated list of its operation names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::agent::tools {

struct WhitelistEntry {
  // The text before the first ':' (not trimmed), or the whole entry.
  std::string_view tool;
  // The trimmed, non-empty pieces after the ':'; nothing when none is left, which
  // means the whole tool.
  std::optional<std::vector<std::string_view>> ops;
};

// The parts refer into `entry`, which must outlive the result.
WhitelistEntry parse_whitelist_entry(std::string_view entry);

}  // namespace nolva::agent::tools
