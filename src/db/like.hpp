#pragma once

#include <string>
#include <string_view>

namespace nolva::db {

// `text` escaped for a LIKE pattern written with ESCAPE '\': "%", "_" and "\"
// in caller text then match themselves instead of acting as wildcards.
inline std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace nolva::db
