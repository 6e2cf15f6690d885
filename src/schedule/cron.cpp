#include "schedule/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

namespace nolva::schedule {

namespace {

constexpr int kMinYear = 1970;
constexpr int kMaxYear = 2199;
// 2200-01-01T00:00:00Z: instants from here on are outside the calendar we evaluate.
constexpr int64_t kMaxInstant = 7'258'118'400;
// How far the search looks ahead before answering "no later point".
constexpr int kSearchYears = 30;
// Wider than any offset change of a real zone.
constexpr int64_t kTransitionWindow = 3 * 3600;

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct FieldSpec {
  std::string_view name;
  int lo, hi;
  const char* const* names = nullptr;  // names[0] stands for `lo`
  int name_count = 0;
  bool question = false;  // `?` allowed
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

std::expected<int, std::string> read_value(std::string_view text, const FieldSpec& f) {
  if (text.empty()) return std::unexpected(fmt::format("empty value in {} field", f.name));
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    int v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return std::unexpected(fmt::format("`{}` is not a number in {} field", text, f.name));
      v = v * 10 + (c - '0');
      if (v > 100'000) break;
    }
    if (v < f.lo || v > f.hi)
      return std::unexpected(
          fmt::format("{} out of range {}-{} in {} field", text, f.lo, f.hi, f.name));
    return v;
  }
  std::string upper(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < f.name_count; ++i) {
    if (upper == f.names[i]) return f.lo + i;
  }
  return std::unexpected(fmt::format("`{}` is not valid in {} field", text, f.name));
}

// Sets the bits of `bits` (indexed by value) named by one field; `any` tells whether the
// field was `*` or `?`.
std::expected<void, std::string> parse_field(std::string_view text, const FieldSpec& f,
                                             std::vector<bool>& bits, bool& any) {
  bits.assign(static_cast<std::size_t>(f.hi) + 1, false);
  any = (text == "*" || (f.question && text == "?"));
  for (auto part : split(text, ',')) {
    if (part.empty()) return std::unexpected(fmt::format("empty list item in {} field", f.name));
    int step = 1;
    std::string_view range = part;
    if (const auto slash = part.find('/'); slash != std::string_view::npos) {
      const auto step_text = part.substr(slash + 1);
      if (step_text.empty() || step_text.find_first_not_of("0123456789") != std::string_view::npos ||
          step_text.size() > 6)
        return std::unexpected(fmt::format("bad step `{}` in {} field", step_text, f.name));
      step = std::stoi(std::string(step_text));
      if (step < 1) return std::unexpected(fmt::format("step 0 in {} field", f.name));
      range = part.substr(0, slash);
    }
    int lo = f.lo, hi = f.hi;
    if (range == "*" || (f.question && range == "?")) {
      // whole range
    } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = read_value(range.substr(0, dash), f);
      if (!a) return std::unexpected(a.error());
      auto b = read_value(range.substr(dash + 1), f);
      if (!b) return std::unexpected(b.error());
      lo = *a;
      hi = *b;
      if (lo > hi)
        return std::unexpected(fmt::format("range `{}` runs backwards in {} field", range, f.name));
    } else {
      auto a = read_value(range, f);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      // `a/n` runs from a to the end of the field.
      hi = part.find('/') != std::string_view::npos ? f.hi : *a;
    }
    for (int v = lo; v <= hi; v += step) bits[static_cast<std::size_t>(v)] = true;
  }
  return {};
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::expected<CronExpr, std::string> CronExpr::parse(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Invalid expression: {}", why));
  };
  const auto fields = split_ws(text);
  if (fields.size() < 6 || fields.size() > 7)
    return fail(fmt::format("expected 6 or 7 fields (5 with the seconds field implied), got {}",
                            fields.size()));
  const FieldSpec specs[] = {
      {"seconds", 0, 59},
      {"minutes", 0, 59},
      {"hours", 0, 23},
      {"day-of-month", 1, 31, nullptr, 0, true},
      {"month", 1, 12, kMonthNames, 12},
      {"day-of-week", 0, 7, kDayNames, 7, true},
      {"year", kMinYear, kMaxYear},
  };
  CronExpr e;
  std::vector<bool> bits;
  bool any = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto r = parse_field(fields[i], specs[i], bits, any); !r) return fail(r.error());
    switch (i) {
      case 0:
        for (int v = 0; v < 60; ++v) e.seconds_[v] = bits[v];
        break;
      case 1:
        for (int v = 0; v < 60; ++v) e.minutes_[v] = bits[v];
        break;
      case 2:
        for (int v = 0; v < 24; ++v) e.hours_[v] = bits[v];
        break;
      case 3:
        for (int v = 1; v <= 31; ++v) e.days_[v] = bits[v];
        e.day_any_ = any;
        break;
      case 4:
        for (int v = 1; v <= 12; ++v) e.months_[v] = bits[v];
        break;
      case 5:
        for (int v = 0; v <= 7; ++v) {
          if (bits[v]) e.weekdays_[v % 7] = true;
        }
        e.weekday_any_ = any;
        break;
      case 6:
        for (int v = kMinYear; v <= kMaxYear; ++v) e.years_[v - kMinYear] = bits[v];
        e.year_any_ = any;
        break;
    }
  }
  if (fields.size() == 6) e.year_any_ = true;
  return e;
}

bool CronExpr::matches_day(int year, int month, int day) const {
  if (day_any_ && weekday_any_) return true;
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const bool dom = days_[day];
  const bool dow = weekdays_[weekday];
  if (day_any_) return dow;
  if (weekday_any_) return dom;
  return dom || dow;
}

std::optional<CronExpr::Wall> CronExpr::next_candidate(Wall w, int year_limit) const {
  const auto next_day = [](Wall& x) {
    x.hour = x.minute = x.second = 0;
    if (++x.day > days_in_month(x.year, x.month)) {
      x.day = 1;
      if (++x.month > 12) {
        x.month = 1;
        ++x.year;
      }
    }
  };
  while (true) {
    if (w.year > year_limit || w.year > kMaxYear) return std::nullopt;
    if (w.year < kMinYear) w = {kMinYear, 1, 1, 0, 0, 0};
    if (!year_any_ && !years_[static_cast<std::size_t>(w.year - kMinYear)]) {
      w = {w.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    if (!months_[static_cast<std::size_t>(w.month)]) {
      w.day = 1;
      w.hour = w.minute = w.second = 0;
      if (++w.month > 12) w = {w.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    if (!matches_day(w.year, w.month, w.day)) {
      next_day(w);
      continue;
    }
    int h = w.hour;
    while (h < 24 && !hours_[static_cast<std::size_t>(h)]) ++h;
    if (h == 24) {
      next_day(w);
      continue;
    }
    if (h != w.hour) {
      w.hour = h;
      w.minute = w.second = 0;
    }
    int m = w.minute;
    while (m < 60 && !minutes_[static_cast<std::size_t>(m)]) ++m;
    if (m == 60) {
      w.minute = w.second = 0;
      if (++w.hour == 24) next_day(w);
      continue;
    }
    if (m != w.minute) {
      w.minute = m;
      w.second = 0;
    }
    int s = w.second;
    while (s < 60 && !seconds_[static_cast<std::size_t>(s)]) ++s;
    if (s == 60) {
      w.second = 0;
      if (++w.minute == 60) {
        w.minute = 0;
        if (++w.hour == 24) next_day(w);
      }
      continue;
    }
    w.second = s;
    return w;
  }
}

namespace {

struct LocalWall {
  int year, month, day, hour, minute, second;
};

LocalWall wall_of(int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t naive_of(int y, int mo, int d, int h, int mi, int s) {
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         h * 3600 + mi * 60 + s;
}

int64_t naive_of(const LocalWall& w) {
  return naive_of(w.year, w.month, w.day, w.hour, w.minute, w.second);
}

LocalWall from_naive(int64_t n) {
  const int64_t days = floor_div(n, 86400);
  int64_t rem = n - days * 86400;
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  LocalWall w{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d), 0, 0, 0};
  w.hour = static_cast<int>(rem / 3600);
  rem %= 3600;
  w.minute = static_cast<int>(rem / 60);
  w.second = static_cast<int>(rem % 60);
  return w;
}

// Local offset from UTC at instant `t`, in seconds.
int64_t offset_at(int64_t t) { return naive_of(wall_of(t)) - t; }

// The instants (zero, one or two) whose local wall time is exactly the given one.
std::vector<int64_t> instants_of(int y, int mo, int d, int h, int mi, int s) {
  std::vector<int64_t> out;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(y == 1969 || y == 1970)) continue;
    const auto back = wall_of(t);
    if (back.year == y && back.month == mo && back.day == d && back.hour == h &&
        back.minute == mi && back.second == s) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<int64_t> CronExpr::next_after(int64_t after_ms) const {
  const int64_t start = floor_div(after_ms, 1000) + 1;  // whole seconds strictly later
  if (start < 0 || start >= kMaxInstant) return std::nullopt;
  tzset();
  // Near a change to standard time the repeated hour holds instants whose wall time is
  // earlier than the wall time of `start`: begin that much earlier in wall time, and
  // compare every candidate within the window instead of taking the first.
  const int64_t off_now = offset_at(start);
  const int64_t off_later = offset_at(start + kTransitionWindow);
  const bool near_change = off_now != off_later;
  const int64_t back = std::max<int64_t>(0, off_now - off_later);
  auto from = from_naive(naive_of(wall_of(start)) - back);
  const int year_limit = std::min(kMaxYear, from.year + kSearchYears);
  std::optional<int64_t> best;
  int64_t best_naive = 0;
  Wall w{from.year, from.month, from.day, from.hour, from.minute, from.second};
  while (auto c = next_candidate(w, year_limit)) {
    const int64_t n = naive_of(c->year, c->month, c->day, c->hour, c->minute, c->second);
    if (best && n > best_naive + kTransitionWindow) break;
    for (int64_t t : instants_of(c->year, c->month, c->day, c->hour, c->minute, c->second)) {
      if (t < start) continue;
      if (!best) best_naive = n;
      if (!best || t < *best) best = t;
    }
    if (best && !near_change) break;
    const auto nx = from_naive(n + 1);
    w = {nx.year, nx.month, nx.day, nx.hour, nx.minute, nx.second};
  }
  if (!best) return std::nullopt;
  return *best * 1000;
}

std::string normalize_cron_expr(std::string_view expr) {
  const auto trimmed = trim(expr);
  if (split_ws(trimmed).size() == 5) return "0 " + std::string(trimmed);
  return std::string(trimmed);
}

std::optional<std::string> validate_cron_expr(std::string_view expr) {
  auto parsed = CronExpr::parse(normalize_cron_expr(expr));
  if (!parsed) return parsed.error();
  return std::nullopt;
}

std::optional<int64_t> cron_next_after_local(std::string_view expr, int64_t after_ms) {
  auto parsed = CronExpr::parse(normalize_cron_expr(expr));
  if (!parsed) return std::nullopt;
  return parsed->next_after(after_ms);
}

bool cron_fires_too_often(std::string_view expr, int64_t from_ms) {
  auto parsed = CronExpr::parse(normalize_cron_expr(expr));
  if (!parsed) return false;
  // Sixteen gaps cover every pattern of the seconds and minutes fields that repeats
  // within a minute or an hour.
  auto prev = parsed->next_after(from_ms);
  for (int i = 0; prev && i < 16; ++i) {
    auto next = parsed->next_after(*prev);
    if (!next) break;
    if (*next - *prev < kMinRecurringGapMs) return true;
    prev = next;
  }
  return false;
}

}  // namespace nolva::schedule
