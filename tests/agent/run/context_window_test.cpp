#include "agent/run/context_window.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nolva::agent::context_window {
namespace {

ContextWindowSnapshot snap(std::uint64_t window, std::uint64_t used, std::uint64_t turns) {
  return ContextWindowSnapshot::build("c", "main", "m", "Chat", window, used, used, std::nullopt,
                                      turns, 0, 0, 0, 1);
}

TEST(ContextWindowSnapshot, HeadroomFollowsTheCompactionTrigger) {
  struct Case {
    std::uint64_t window, used, turns;
    float pct;
    bool soon;
  };
  for (const auto& c :
       {Case{128000, 150000, 1, 1.0f, true}, Case{128000, 0, 1, 0.0f, false},
        Case{100000, 75000, 1, 0.75f, false}, Case{100000, 75001, 1, 0.75001f, true},
        Case{100000, 0, 51, 0.0f, true}, Case{0, 1, 1, 1.0f, true}}) {
    const auto s = snap(c.window, c.used, c.turns);
    EXPECT_FLOAT_EQ(s.pct, c.pct);
    EXPECT_EQ(s.compaction.will_compact_soon, c.soon) << c.window << "/" << c.used;
    EXPECT_EQ(s.compaction.token_threshold.has_value(), c.window != 0);
  }
  EXPECT_TRUE(snap(0, 1, 1).to_json().at("compaction").at("tokenThreshold").is_null());
}

TEST(ContextWindowSnapshot, BreakdownFromMetadataSkipsUnlabelledItems) {
  std::unordered_map<std::string, boost::json::value> meta;
  EXPECT_FALSE(ContextWindowSnapshot::breakdown_from_metadata(meta, 9));
  meta["_ctx_breakdown"] = boost::json::parse(
      R"({"system":3,"tools":-1,"toolsItems":[{"label":"a","tokens":5},{"tokens":3},{"label":"b"}]})");
  const auto b = ContextWindowSnapshot::breakdown_from_metadata(meta, 9);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->system, 3u);
  EXPECT_EQ(b->tools, 0u);
  EXPECT_EQ(b->history, 9u);
  ASSERT_EQ(b->tools_items.size(), 2u);
  EXPECT_EQ(b->tools_items[1].label, "b");
  auto s = snap(100, 1, 1);
  s.breakdown = ContextBreakdown{};
  EXPECT_EQ(s.to_json().at("breakdown").as_object().size(), 5u);  // empty lists left out
}

}  // namespace
}  // namespace nolva::agent::context_window
