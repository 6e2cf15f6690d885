#pragma once

// The RFC 3339 text the memory and customer-profile tables keep: UTC, offset
// "+00:00", the fraction of the second in 3, 6 or 9 digits as needed and left
// out when zero ("2025-03-01T08:15:30.250+00:00"). Texts of this one form sort
// in time order, which the stores' text comparisons rely on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::db {

// The wall clock now.
std::string rfc3339_now();
// `ns` nanoseconds since the epoch; empty when the year falls outside 0..9999.
std::string rfc3339_from_ns(int64_t ns);
// Whole seconds since the epoch; empty when the year falls outside 0..9999.
std::string rfc3339_from_seconds(int64_t seconds);
// Unix seconds of an RFC 3339 text ("Z" or a numeric offset, any fraction);
// nothing when it does not parse.
std::optional<int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace nolva::db
