// The cron evaluator in local time: expression forms, the first point after an instant,
// and the daylight-saving changes of real zones (TZ set per case).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "schedule/cron.hpp"
#include "schedule/store.hpp"

namespace nolva::schedule {
namespace {

// Sets TZ for one scope and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Epoch seconds of a UTC date and time.
int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

TEST(CronTest, NormalisesFiveFieldsAndValidatesTheForms) {
  EXPECT_EQ(normalize_cron_expr("0 9 * * *"), "0 0 9 * * *");
  EXPECT_EQ(normalize_cron_expr("  0  9 * * *  "), "0 0  9 * * *");
  EXPECT_EQ(normalize_cron_expr("*/5 * * * * *"), "*/5 * * * * *");
  EXPECT_EQ(normalize_cron_expr("0 0 9 * * * 2030"), "0 0 9 * * * 2030");
  EXPECT_EQ(normalize_cron_expr("0 9 * *"), "0 9 * *");
  struct Case {
    const char* expr;
    bool ok;
  } cases[] = {
      {"0 9 * * 1-5", true},   {"*/30 * * * *", true},       {"0 0 1 * *", true},
      {"0 9 * * MON-FRI", true}, {"0 0 9 ? JAN,JUL SUN", true}, {"0 0 12 * * * 2031", true},
      {"0 9 * * 7", true},     {"0 9 * *", false},            {"61 * * * *", false},
      {"0 24 * * *", false},   {"0 9 * * 8", false},          {"a b c d e", false},
      {"5-1 * * * *", false},  {"*/0 * * * *", false},        {"", false},
  };
  for (const auto& c : cases) {
    const auto err = validate_cron_expr(c.expr);
    EXPECT_EQ(!err.has_value(), c.ok) << c.expr << " " << err.value_or("");
    if (err) {
      EXPECT_TRUE(err->starts_with("Invalid expression: ")) << *err;
    }
  }
}

TEST(CronTest, NextPointInUtc) {
  ScopedTz tz("UTC");
  const int64_t base = utc(2026, 3, 10, 8, 30) * 1000;  // a Tuesday
  struct Case {
    const char* expr;
    int64_t after_ms;
    int64_t want_s;
  } cases[] = {
      {"0 9 * * *", base, utc(2026, 3, 10, 9, 0)},
      {"0 9 * * *", utc(2026, 3, 10, 9, 0) * 1000, utc(2026, 3, 11, 9, 0)},  // a point itself: the next
      {"0 9 * * *", utc(2026, 3, 10, 9, 0) * 1000 - 1, utc(2026, 3, 10, 9, 0)},
      {"*/15 * * * *", base + 1, utc(2026, 3, 10, 8, 45)},
      {"0 9 * * 6", base, utc(2026, 3, 14, 9, 0)},                 // Saturday
      {"0 9 * * 0", base, utc(2026, 3, 15, 9, 0)},                 // Sunday as 0
      {"0 9 * * 7", base, utc(2026, 3, 15, 9, 0)},                 // and as 7
      {"0 0 29 2 *", base, utc(2028, 2, 29, 0, 0)},                // next leap day
      {"0 0 0 1 1 * 2027", base, utc(2027, 1, 1, 0, 0)},            // year field
      {"30 */10 * * * *", base, utc(2026, 3, 10, 8, 30, 30)},      // seconds field
      {"0 0 13 * 5", base, utc(2026, 3, 13, 0, 0)},                // day 13 or Friday: Friday 13th first
  };
  for (const auto& c : cases) {
    const auto got = cron_next_after_local(c.expr, c.after_ms);
    ASSERT_TRUE(got.has_value()) << c.expr;
    EXPECT_EQ(*got, c.want_s * 1000) << c.expr;
  }
  EXPECT_FALSE(cron_next_after_local("0 0 0 1 1 * 2020", base).has_value());
  EXPECT_FALSE(cron_next_after_local("0 0 31 2 *", base).has_value());
  EXPECT_FALSE(cron_next_after_local("not a cron", base).has_value());
}

TEST(CronTest, FollowsDaylightSavingChangesOfTheLocalZone) {
  struct Case {
    const char* tz;
    const char* expr;
    int64_t after_s;
    int64_t want_s;
    const char* why;
  } cases[] = {
      // Europe/Berlin: 2026-03-29 02:00 CET -> 03:00 CEST; 2026-10-25 03:00 CEST -> 02:00 CET.
      {"Europe/Berlin", "0 9 * * *", utc(2026, 3, 28, 9, 0), utc(2026, 3, 29, 7, 0), "09:00 stays local"},
      {"Europe/Berlin", "0 9 * * *", utc(2026, 10, 24, 8, 0), utc(2026, 10, 25, 8, 0), "after the end"},
      {"Europe/Berlin", "30 2 * * *", utc(2026, 3, 28, 12, 0), utc(2026, 3, 30, 0, 30), "02:30 skipped"},
      {"Europe/Berlin", "0 * * * *", utc(2026, 3, 29, 0, 30), utc(2026, 3, 29, 1, 0), "03:00 CEST next"},
      {"Europe/Berlin", "30 2 * * *", utc(2026, 10, 24, 12, 0), utc(2026, 10, 25, 0, 30), "first 02:30"},
      {"Europe/Berlin", "30 2 * * *", utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 1, 30), "second 02:30"},
      {"Europe/Berlin", "15,45 2 * * *", utc(2026, 10, 25, 0, 50), utc(2026, 10, 25, 1, 15), "repeat hour"},
      // America/New_York: 2026-03-08 02:00 EST -> 03:00 EDT; 2026-11-01 02:00 EDT -> 01:00 EST.
      {"America/New_York", "0 9 * * *", utc(2026, 3, 7, 15, 0), utc(2026, 3, 8, 13, 0), "09:00 EDT"},
      {"America/New_York", "0 9 * * *", utc(2026, 10, 31, 14, 0), utc(2026, 11, 1, 14, 0), "09:00 EST"},
      {"America/New_York", "*/30 * * * *", utc(2026, 3, 8, 6, 45), utc(2026, 3, 8, 7, 0), "03:00 EDT"},
      {"America/New_York", "0 1 * * *", utc(2026, 11, 1, 5, 0), utc(2026, 11, 1, 6, 0), "01:00 EST"},
      // Asia/Shanghai has no changes.
      {"Asia/Shanghai", "0 9 * * 1-5", utc(2026, 3, 13, 2, 0), utc(2026, 3, 16, 1, 0), "Monday 09:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    const auto got = cron_next_after_local(c.expr, c.after_s * 1000);
    ASSERT_TRUE(got.has_value()) << c.tz << " " << c.expr << " " << c.why;
    EXPECT_EQ(*got / 1000, c.want_s) << c.tz << " " << c.expr << " " << c.why;
  }
}

TEST(CronTest, RefusesExpressionsThatFireUnderAMinuteApart) {
  ScopedTz tz("UTC");
  const int64_t now = utc(2026, 3, 10, 8, 30) * 1000;
  struct Case {
    const char* expr;
    bool too_often;
  } cases[] = {
      {"* * * * * *", true},   {"*/30 * * * * *", true}, {"0,30 0 9 * * *", true},
      {"* * * * *", false},    {"*/5 * * * *", false},   {"0 9 * * *", false},
      {"0 * * * * *", false},  {"bad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cron_fires_too_often(c.expr, now), c.too_often) << c.expr;
}

TEST(CronTest, DurationsAndLabels) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{59999, "59 秒"},   {60000, "1 分钟"},    {90000, "1 分钟"},   {3599999, "59 分钟"},
               {3600000, "1 小时"}, {86399999, "23 小时"}, {86400000, "1 天"}, {-5, "0 秒"}};
  for (const auto& c : cases) EXPECT_EQ(fmt_duration_zh(c.ms), c.text) << c.ms;
  EXPECT_EQ(spec_label(SpecDelay{5000}), "5 秒后一次");
  EXPECT_EQ(spec_label(SpecInterval{1800000, std::nullopt}), "每 30 分钟");
  EXPECT_EQ(spec_label(SpecOnce{123}), "定时一次");
  EXPECT_EQ(spec_label(SpecCron{"0 9 * * *"}), "cron 0 9 * * *");
}

}  // namespace
}  // namespace nolva::schedule
