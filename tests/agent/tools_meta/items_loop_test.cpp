#include "agent/tools/meta/items_loop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/runtime.hpp"
#include "runtime/support.hpp"

namespace nolva::agent::tools::meta {
namespace {

// Each item names what its run does: "ok:<text>", "refuse:<text>" or "throw:<text>".
boost::asio::awaitable<ToolResult> act(const std::string& item) {
  const auto colon = item.find(':');
  const std::string verb = item.substr(0, colon), text = item.substr(colon + 1);
  if (verb == "throw") throw std::runtime_error(text);
  co_return verb == "ok" ? ToolResult::success(text) : ToolResult::error(text);
}

TEST(ItemsLoop, RunsInOrderAndStopsAtTheFirstFailure) {
  runtime::Runtime rt({.io_threads = 1, .blocking_threads = 1});
  rt.start();
  struct Case {
    std::vector<std::string> items;
    std::size_t runs;
    std::optional<std::string> failure;
    std::string report;
  };
  const Case cases[] = {
      {{}, 0, std::nullopt, ""},
      {{"ok:a", "ok:b"}, 2, std::nullopt, "[0] a\n[1] b"},
      {{"ok:a", "refuse:no", "ok:c"}, 2, "[1] Error: no", ""},
      {{"throw:db down", "ok:b"}, 1, "Error: [0] db down", ""},
  };
  for (const auto& c : cases) {
    std::size_t runs = 0;
    auto run = [&](const std::string& item) {
      ++runs;
      return act(item);
    };
    const auto out = runtime::testing::run(rt.executor(), run_items(c.items, run));
    EXPECT_EQ(runs, c.runs);
    ASSERT_EQ(out.failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(out.failure->content, *c.failure);
      EXPECT_TRUE(out.failure->is_error);
    } else {
      EXPECT_EQ(numbered(out.results, "\n"), c.report);
    }
  }
}

TEST(ItemsLoop, TextItemsNumberedOrFirstMessageFails) {
  const std::vector<int> items{1, 2, 3};
  const auto all = collect_item_texts(items, [](int i) -> std::expected<std::string, std::string> {
    return std::to_string(i * 10);
  });
  ASSERT_TRUE(all);
  EXPECT_EQ(numbered(*all, "\n\n"), "[0] 10\n\n[1] 20\n\n[2] 30");
  const auto bad = collect_item_texts(items, [](int i) -> std::expected<std::string, std::string> {
    if (i == 2) return std::unexpected(std::string("Error: two"));
    return "x";
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().content.starts_with("Error: [1] Error: two")) << bad.error().content;
}

}  // namespace
}  // namespace nolva::agent::tools::meta
