#include "agent/tools/whitelist.hpp"

#include "agent/text.hpp"

namespace nolva::agent::tools {

WhitelistEntry parse_whitelist_entry(std::string_view entry) {
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return {entry, std::nullopt};
  WhitelistEntry out{entry.substr(0, colon), std::nullopt};
  std::vector<std::string_view> ops;
  std::string_view rest = entry.substr(colon + 1);
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim_space(rest.substr(0, comma));
    if (!piece.empty()) ops.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!ops.empty()) out.ops = std::move(ops);
  return out;
}

}  // namespace nolva::agent::tools
