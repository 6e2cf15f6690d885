#pragma once

// Cron expressions evaluated in the machine's local time zone.
//
// Accepted forms (fields separated by white space):
//   5 fields: minute hour day-of-month month day-of-week      (seconds taken as 0)
//   6 fields: second minute hour day-of-month month day-of-week
//   7 fields: the six above and a trailing year (1970-2199)
// Each field takes `*`, `?` (day fields only), a value, a range `a-b`, a step `*/n`,
// `a/n` or `a-b/n`, and comma-separated lists of these. Months take JAN…DEC and days of
// week SUN…SAT (case-insensitive); day of week counts 1 = Monday … 6 = Saturday, Sunday
// being 0 or 7. When both day fields are restricted a day matches either of them (the
// Unix rule); when one is `*` or `?` only the other decides.
//
// Local time and daylight saving: points are wall-clock times of the local zone (TZ, read
// through localtime_r/mktime). A wall time that does not exist (skipped by a change to
// summer time) is no point; a wall time that happens twice (the repeated hour when summer
// time ends) is a point at each of its occurrences.

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nolva::schedule {

class CronExpr {
 public:
  // The expression or the parser's message ("Invalid expression: …").
  static std::expected<CronExpr, std::string> parse(std::string_view text);

  // The first point strictly later than `after_ms` (epoch ms), or none when the
  // expression has no later point (e.g. its years have passed).
  std::optional<int64_t> next_after(int64_t after_ms) const;

  // Whether a calendar day / wall time matches (exposed for tests and benchmarks).
  bool matches_day(int year, int month, int day) const;

 private:
  struct Wall {
    int year, month, day, hour, minute, second;
  };
  // The first candidate wall time at or after `w` in calendar order, or none before the
  // search limit.
  std::optional<Wall> next_candidate(Wall w, int year_limit) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1..31
  std::bitset<13> months_;    // 1..12
  std::bitset<7> weekdays_;   // 0 = Sunday
  std::bitset<230> years_;    // year - 1970
  bool day_any_ = true;
  bool weekday_any_ = true;
  bool year_any_ = true;
};

// Trims; five fields get a leading "0 " (seconds), other counts are returned trimmed.
std::string normalize_cron_expr(std::string_view expr);
// Nothing when the expression parses after normalising, else the parser's message.
std::optional<std::string> validate_cron_expr(std::string_view expr);
// The first point of `expr` strictly after `after_ms`, or none (unreadable expression,
// no later point).
std::optional<int64_t> cron_next_after_local(std::string_view expr, int64_t after_ms);

// The smallest gap the scheduler accepts between two fire times of a recurring schedule.
inline constexpr int64_t kMinRecurringGapMs = 60'000;
// Whether two consecutive points of `expr`, among the first few after `from_ms`, lie
// closer than kMinRecurringGapMs (a schedule that would start a model run every few
// seconds). False for an unreadable expression.
bool cron_fires_too_often(std::string_view expr, int64_t from_ms);

}  // namespace nolva::schedule
