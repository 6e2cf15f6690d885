#pragma once

#include <string_view>

#include "util/text.hpp"

namespace nolva::rag::vault {

// The vault's names and texts trim Unicode white space (util's trims, Unicode set).
// Bytes that are not UTF-8 are never trimmed.
inline std::string_view trim_start_ws(std::string_view s) {
  return util::trim_start(s, util::Space::Unicode);
}
inline std::string_view trim_end_ws(std::string_view s) {
  return util::trim_end(s, util::Space::Unicode);
}
inline std::string_view trim_ws(std::string_view s) { return util::trim(s, util::Space::Unicode); }

}  // namespace nolva::rag::vault
