#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace nolva::api {

// Where in a JSON body a syntax error stopped the reader, as the path of the value it was
// reading (outermost first). `text` up to `offset` is the well-formed prefix the parser
// accepted. The body's own container is the record:
// - its own brackets, keys, colons and commas give no path;
// - inside the value of a key for which `is_member` is false (a skipped key) the path is
//   that key alone;
// - inside a member value (or an element of a top-level array) every key and index on
//   the way counts; where the failing place is a key, or the separator after an entry of
//   an object, the last segment is "?"; the colon after a key belongs to that key; the
//   separator after an array element belongs to the next index.
std::vector<util::json::PathSegment> syntax_error_path(
    std::string_view text, std::size_t offset,
    const std::function<bool(std::string_view key)>& is_member);

}  // namespace nolva::api
