#include "agent/types.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::agent::types {
namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ToolResultTruncation, CapIsInclusiveAndTheNoteFillsBothNumbers) {
  const std::string at_cap(12'000, 'a');
  EXPECT_EQ(ToolResult::maybe_truncate(at_cap), at_cap);

  const std::string over(12'001, 'a');
  const std::string cut = ToolResult::maybe_truncate(over);
  EXPECT_EQ(cut.size(), 12'000u);
  EXPECT_EQ(cut.find_first_not_of('a'), 11'440u);  // a 560-byte note
  EXPECT_NE(cut.find("原始长度 12001，上限 12000。"), std::string::npos);
  EXPECT_NE(cut.find("search={doctype,text}"), std::string::npos);
  EXPECT_TRUE(ends_with(cut, "翻页]"));

  const std::string big(100'000, 'b');
  const std::string cut_big = ToolResult::maybe_truncate(big);
  EXPECT_EQ(cut_big.find_first_not_of('b'), 11'439u);  // a 561-byte note
  EXPECT_EQ(cut_big.size(), 12'000u);
}

TEST(ToolResultTruncation, NeverSplitsAMultiByteCharacter) {
  // 11,439 ASCII bytes then three-byte characters: the 11,440-byte budget ends one
  // byte into a character, so the cut stops before it.
  std::string text(11'439, 'x');
  while (text.size() <= 12'000) text += "汉";
  const std::string cut = ToolResult::maybe_truncate(text);
  EXPECT_TRUE(util::is_valid_utf8(cut));
  EXPECT_EQ(cut.size(), 11'999u);
  EXPECT_EQ(cut.find_first_not_of('x'), 11'439u);
  EXPECT_EQ(cut.compare(11'439, 2, "\n\n"), 0);
}

TEST(ToolResultTruncation, SuccessIsCutErrorsNeverAre) {
  const std::string long_text(20'000, 'e');
  EXPECT_EQ(ToolResult::success(long_text).content.size(), 12'000u);
  EXPECT_EQ(ToolResult::success_with_data(long_text, 1).content.size(), 12'000u);
  const auto err = ToolResult::error(long_text);
  EXPECT_EQ(err.content, "Error: " + long_text);
  EXPECT_TRUE(err.is_error);
  EXPECT_EQ(err.error_kind, ToolErrorKind::Internal);
  const auto nf = ToolResult::error_with_kind(ToolErrorKind::NotFound, "gone");
  EXPECT_EQ(nf.content, "Error: gone");
  EXPECT_EQ(error_kind_name(*nf.error_kind), "NotFound");
}

TEST(ApprovalPolicyJson, ReadsDefaultsArraysAndRejectsBadShapes) {
  const auto empty = util::json::read_json<ApprovalPolicy>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(util::json::to_json_text(*empty),
            R"({"trust_level":"trusted","auto_approve":[],"always_approve":[],"mode":null})");

  const auto full = util::json::read_json<ApprovalPolicy>(
      R"({"trust_level":{"restricted":null},"auto_approve":["a"],"mode":"ask","x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->trust_level, TrustLevel::Restricted);
  EXPECT_EQ(full->mode, domain::ApprovalMode::Ask);

  const auto positional = util::json::read_json<ApprovalPolicy>(R"(["standard",["b"]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->trust_level, TrustLevel::Standard);
  EXPECT_EQ(positional->auto_approve, std::vector<std::string>{"b"});
  EXPECT_TRUE(util::json::read_json<ApprovalPolicy>("[]"));

  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"trust_level":"Trusted"})",
                "unknown variant `Trusted`, expected one of `trusted`, `standard`, `restricted`"},
           Case{R"({"mode":"FULL"})", "unknown variant `FULL`"},
           Case{R"({"trust_level":"trusted","trust_level":"standard"})",
                "duplicate field `trust_level`"},
           Case{R"({"trust_level":5})", "expected string or map"},
           Case{R"(["trusted",[],[],null,1])", "invalid length 5"},
           Case{R"("trusted")", "invalid type"},
       }) {
    const auto r = util::json::read_json<ApprovalPolicy>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(AgentContext, StartsEmptyWithTheDefaultWindow) {
  AgentContext ctx("c1", "me", nullptr);
  EXPECT_TRUE(ctx.messages.empty());
  EXPECT_TRUE(ctx.metadata.empty());
  EXPECT_EQ(ctx.context_window, 128'000u);
  ctx.metadata["is_main_agent"] = "true";
  EXPECT_FALSE(ctx.meta_true("is_main_agent"));
  ctx.metadata["is_main_agent"] = true;
  EXPECT_TRUE(ctx.meta_true("is_main_agent"));
}

}  // namespace
}  // namespace nolva::agent::types
