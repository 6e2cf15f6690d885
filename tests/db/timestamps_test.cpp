#include "db/timestamps.hpp"

#include <gtest/gtest.h>

#include "db/like.hpp"
#include "db/text_cut.hpp"

namespace nolva::db {
namespace {

TEST(Timestamps, FractionUsesThreeSixOrNineDigits) {
  const int64_t base = 1'740'816'930LL * 1'000'000'000;  // 2025-03-01T08:15:30Z
  EXPECT_EQ(rfc3339_from_ns(base), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(rfc3339_from_ns(base + 250'000'000), "2025-03-01T08:15:30.250+00:00");
  EXPECT_EQ(rfc3339_from_ns(base + 250'100'000), "2025-03-01T08:15:30.250100+00:00");
  EXPECT_EQ(rfc3339_from_ns(base + 1), "2025-03-01T08:15:30.000000001+00:00");
  EXPECT_EQ(rfc3339_from_seconds(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_from_seconds(INT64_MAX), "");
  EXPECT_TRUE(rfc3339_now().ends_with("+00:00"));
}

TEST(Timestamps, ParsesRfc3339Only) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"2025-03-01T08:15:30.250+00:00", 1'740'816'930},
      {"2025-03-01T08:15:30Z", 1'740'816'930},
      {"2025-03-01T10:15:30+02:00", 1'740'816'930},
      {"1969-12-31T23:59:59Z", -1},
      {"2025-03-01 08:15:30", std::nullopt},
      {"2025-03-01T08:15:30", std::nullopt},
      {"", std::nullopt},
      {"2025-13-01T08:15:30Z", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_rfc3339_seconds(text), expected) << text;
}

TEST(TextHelpers, LikeEscapeAndCharacterCut) {
  EXPECT_EQ(like_escape(R"(a%b_c\d)"), R"(a\%b\_c\\d)");
  EXPECT_EQ(first_chars("中文字", 2), "中文");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace nolva::db
