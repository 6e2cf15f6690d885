#pragma once

#include <cstdint>
#include <string>

namespace nolva::util {

// Milliseconds since the Unix epoch (wall clock).
int64_t now_ms();

// Milliseconds of a monotonic clock, for measuring durations.
int64_t monotonic_ms();

// Local calendar date of `ms` as "yymmdd".
std::string local_date_compact(int64_t ms);

// Local calendar date of `ms` as "YYYY-MM-DD".
std::string local_date(int64_t ms);

// `ms` as an RFC 3339 UTC timestamp with milliseconds: "2026-12-17T18:56:40.123Z".
std::string rfc3339_utc(int64_t ms);

}  // namespace nolva::util
