#include <gtest/gtest.h>

#include <regex>

#include "resources/types.hpp"

namespace nolva::resources {
namespace {

TEST(ResourcePath, ValidationMessagesInRuleOrder) {
  const struct {
    std::string_view path;
    std::string_view error;  // empty: valid
  } cases[] = {
      {"/", ""},
      {"/browser/clients/c1", ""},
      {"", "empty path"},
      {"a/b", "path must start with /: a/b"},
      {"/a/", "trailing slash not allowed: /a/"},
      {"/a//b", "double slash not allowed: /a//b"},
      {"//", "trailing slash not allowed: //"},
  };
  for (const auto& c : cases) {
    const auto r = path::validate(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ResourcePath, ParentsAndAncestors) {
  EXPECT_EQ(path::parent("/browser/clients/c1/tabs/t9"), "/browser/clients/c1/tabs");
  EXPECT_FALSE(path::parent("/browser"));
  EXPECT_FALSE(path::parent("/"));
  EXPECT_TRUE(path::ancestors("/").empty());
  EXPECT_TRUE(path::ancestors("/browser").empty());
  EXPECT_EQ(path::ancestors("/browser/clients/c1/tabs/t9"),
            (std::vector<std::string>{"/browser/clients/c1/tabs", "/browser/clients/c1",
                                      "/browser/clients", "/browser"}));
  EXPECT_EQ(paths::tab("c1", "9"), "/browser/clients/c1/tabs/9");
}

TEST(AcquireMode, CompatibilityMatrix) {
  const AcquireMode modes[] = {AcquireMode::exclusive(), AcquireMode::shared(),
                               AcquireMode::intent_exclusive(), AcquireMode::intent_shared(),
                               AcquireMode::counting(3)};
  // Rows: requested; columns: holder (X, S, IX, IS, C).
  const bool expected[5][5] = {
      {false, false, false, false, false},
      {false, true, false, true, true},
      {false, false, true, true, true},
      {false, true, true, true, true},
      {false, true, true, true, true},
  };
  for (int r = 0; r < 5; ++r) {
    for (int h = 0; h < 5; ++h) {
      EXPECT_EQ(modes_compatible(modes[r], modes[h]), expected[r][h])
          << modes[r].debug() << " vs " << modes[h].debug();
    }
  }
  EXPECT_EQ(AcquireMode::counting(3).debug(), "Counting { capacity: 3 }");
  EXPECT_EQ(AcquireMode::intent_shared().code(), "IS");
}

TEST(Owner, KindAndTextTogetherIdentifyAnOwner) {
  EXPECT_NE(Owner::agent("x"), Owner::user("x"));
  EXPECT_EQ(Owner::agent("x"), Owner::agent("x"));
  EXPECT_EQ(Owner::agent("a1").debug(), "Agent { id: \"a1\" }");
  EXPECT_EQ(Owner::system("anonymous-op").debug(), "System { reason: \"anonymous-op\" }");
}

TEST(AcquireError, DisplayTexts) {
  using K = AcquireError::Kind;
  EXPECT_EQ(AcquireError::capacity_exhausted(10, 10, "per_owner").message(),
            "capacity exhausted at per_owner: 10/10");
  EXPECT_EQ(AcquireError::conflict({}).message(), "conflict: existing holders block this mode");
  EXPECT_EQ(AcquireError::simple(K::ProviderCreationFailed, "boom").message(),
            "provider creation failed: boom");
  EXPECT_EQ(AcquireError::simple(K::InvalidPath, "empty path").message(),
            "invalid path: empty path");
  EXPECT_EQ(AcquireError::simple(K::WaiterCancelled).message(),
            "waiter cancelled (owner died or explicit cancel)");
  EXPECT_EQ(AcquireError::wait_timed_out(std::chrono::seconds(60)).message(),
            "wait timed out after 60s");
  EXPECT_EQ((RenewError{RenewError::Kind::NotAlive, LeaseState::Revoked}.debug()),
            "NotAlive(Revoked)");
  EXPECT_EQ(RenewError{}.debug(), "NotFound");
}

TEST(FormatDuration, PicksTheUnitAndTrimsZeros) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(format_duration(microseconds(12)), "12µs");
  EXPECT_EQ(format_duration(nanoseconds(7)), "7ns");
}

TEST(Lease, IdIsPrefixedSimpleUuid) {
  const std::string id = new_lease_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("lease_[0-9a-f]{32}"))) << id;
  EXPECT_NE(id, new_lease_id());
}

}  // namespace
}  // namespace nolva::resources
