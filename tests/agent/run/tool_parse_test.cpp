#include "agent/run/tool_parse.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/run/tool_dispatch.hpp"
#include "fixture.hpp"

namespace nolva::agent::runner {
namespace {

namespace bj = boost::json;

TEST(ToolParse, CallsWrittenIntoTheAnswerText) {
  struct Case {
    std::string text;
    std::size_t calls;
    std::string first_name;
  };
  const std::string call = R"({"id":"c1","name":"lookup","arguments":{"q":1}})";
  for (const auto& c : {
           Case{"先查一下\n[tool_use: lookup(c9)] {\"q\": 1}\n", 1, "lookup"},
           Case{"{\"tool_calls\":[" + call + "]}", 1, "lookup"},
           Case{"好的\n```json\n{\"tool_calls\":[" + call + "]}\n```", 1, "lookup"},
           Case{"```\n[" + call + "," + call + "]\n```", 2, "lookup"},
           Case{"{\"tool_calls\":[]}", 0, ""},
           Case{"just prose", 0, ""},
           // Pretty-printed nested arguments end the marker at the inner brace: unreadable.
           Case{"[tool_use: t(x)] {\n  \"a\": {\n    \"b\": 1\n  }\n}", 0, ""},
       }) {
    const auto calls = parse_tool_calls(c.text);
    EXPECT_EQ(calls ? calls->size() : 0u, c.calls) << c.text;
    if (calls && !calls->empty()) EXPECT_EQ(calls->front().name, c.first_name) << c.text;
  }
  const auto marked = parse_tool_calls("[tool_use: lookup(c9)] {\"q\": 1}");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->front().id, "c9");
  const auto generated = parse_tool_calls("[tool_use: lookup()] {\"q\": 1}");
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->front().id.starts_with("tc_"));
  EXPECT_EQ(generated->front().id.size(), 11u);
}

TEST(ToolParse, MarkersAndTrailingBlocksAreCleanedFromTheVisibleText) {
  EXPECT_EQ(clean_provider_markers("先查一下\n[tool_use: lookup(c9)] {\"q\": 1}"), "先查一下\n");
  EXPECT_EQ(clean_provider_markers("a<tool_call>b</tool_call>c minimax:tool_call\nd"), "abc d");
  EXPECT_EQ(clean_provider_markers("x<|DSML|invoke>secret</|DSML|invoke>y"), "xy");
  EXPECT_EQ(strip_json_suffix("结果如下\n{\"tool_calls\":[]}"), "结果如下");
  EXPECT_EQ(strip_json_suffix("前言 ```json\n{}\n```"), "前言");
  EXPECT_EQ(strip_json_suffix("no block here "), "no block here ");
}

TEST(ToolParse, StringifiedObjectArgumentsAreDecodedAtTheTopLevelOnly) {
  bj::value args = bj::parse(R"({"items":"[{\"type\":\"get\"}]","n":"42","inner":{"x":"{}"}})");
  auto_unwrap_stringified_args(args, "orders");
  EXPECT_TRUE(args.at("items").is_array());
  EXPECT_TRUE(args.at("n").is_string());  // a number stays a string
  EXPECT_TRUE(args.at("inner").at("x").is_string());
}

TEST(ToolRendering, DataReachesTheModelAndTheInterfaceOnlyWithResults) {
  auto with_results = types::ToolResult::success_with_data("ok", bj::parse(R"({"results":[1,2]})"));
  EXPECT_EQ(render_for_llm(with_results), "ok\n\n{\"results\":[1,2]}");
  EXPECT_EQ(render_for_ui(with_results), "ok\n\n{\n  \"results\": [\n    1,\n    2\n  ]\n}");
  auto plain = types::ToolResult::success_with_data("ok", bj::parse(R"({"results":[],"e":{}})"));
  EXPECT_EQ(render_for_llm(plain), "ok\n\n{\"results\":[],\"e\":{}}");
  bj::array items;
  for (int i = 0; i < 12; ++i) items.push_back(bj::object{{"type", "op" + std::to_string(i)}});
  EXPECT_EQ(extract_sub_ops(bj::object{{"items", items}}),
            "op0,op1,op2,op3,op4,op5,op6,op7,op8,op9,+2");
}

}  // namespace
}  // namespace nolva::agent::runner
