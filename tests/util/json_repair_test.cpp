#include "util/json_repair.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nolva::util {
namespace {

namespace json = boost::json;

json::value J(std::string_view text) { return json::parse(text); }

// Broken model outputs and the value each must read as through extract_value(Any).
struct RepairCase {
  const char* label;
  std::string_view input;
  std::string_view expected;  // strict JSON; empty means "nothing"
  friend void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.label; }
};

const RepairCase kRepairCases[] = {
    {"Plain", R"({"a":1})", R"({"a":1})"},
    {"JsonFenceInProse", "Here you go:\n```json\n{\"a\":[1,2]}\n```\nDone.", R"({"a":[1,2]})"},
    {"FenceWithOtherTag", "```javascript\n{\"a\":1}\n```", R"({"a":1})"},
    {"FenceNeverClosed", "```json\n{\"a\":1}", R"({"a":1})"},
    {"TrailingCommaObject", R"({"a":1,"b":2,})", R"({"a":1,"b":2})"},
    {"TrailingCommaArray", "[1,2,3,\n]", "[1,2,3]"},
    {"Comments", "{\n// note\n\"a\": 1, /* why */ \"b\": \"x//y\"\n}", R"({"a":1,"b":"x//y"})"},
    {"RawLineBreakInString", "{\"a\":\"line1\nline2\"}", R"({"a":"line1\nline2"})"},
    {"RawTabAndEscapeChar", "{\"a\":\"x\ty\x1bz\"}", R"({"a":"x\ty\u001bz"})"},
    {"ChineseValuesSurvive", "```json\n{\"名\": \"值\", // c\n}\n```", R"({"名":"值"})"},
    // The first complete object wins when the outer one was cut off.
    {"TruncatedOuterObject", R"({"items":[{"a":1},{"b":2)", R"({"a":1})"},
    {"DoubledClosingBrace", R"({"a":{"b":1}}})", R"({"a":{"b":1}})"},
    {"ArrayMissingItsCloser", R"({"a":[1,2})", R"({"a":[1,2]})"},
    {"UrlWithTwoSlashes", R"({"u":"https://x.io/a"})", R"({"u":"https://x.io/a"})"},
    {"NoJsonAtAll", "I could not find anything.", ""},
    {"Empty", "", ""},
    {"SingleQuotesAreNotJson", "{'a': 1}", ""},
};

class ExtractValueTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(ExtractValueTable, ReadsOrRejects) {
  const auto& c = GetParam();
  const auto got = extract_value(c.input, JsonShape::Any);
  if (c.expected.empty()) {
    EXPECT_FALSE(got.has_value()) << json::serialize(*got);
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, J(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(BrokenInputs, ExtractValueTable, ::testing::ValuesIn(kRepairCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(JsonRepair, FencedObjectWithCommentAndTrailingCommaKeepsChinese) {
  const auto v =
      extract_value("好的：\n```json\n{\n  // 备注\n  \"标题\": \"季度报告\",\n  \"n\": 3,\n}\n```",
                    JsonShape::Object);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("标题").as_string(), "季度报告");
}

TEST(JsonRepair, ValidTextIsNeverAltered) {
  // A comment-looking sequence inside a string must survive both the strict path and strip.
  EXPECT_EQ(*parse_with_repair(R"({"a":"// not, a comment,}"})"),
            J(R"({"a":"// not, a comment,}"})"));
  EXPECT_EQ(strip_comments(R"({"u":"http://a/*b*/"})"), R"({"u":"http://a/*b*/"})");
}

TEST(JsonRepair, ParseWithRepairReturnsStrictErrorWhenNothingHelps) {
  const auto r = parse_with_repair("{\"a\": nope}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), parse_strict("{\"a\": nope}").error());
  EXPECT_FALSE(r.error().empty());
}

TEST(JsonRepair, UnbalancedBrackets) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"({"a":[1,2})", R"({"a":[1,2]})"},     // inner array closed by the outer brace: one fix
      {R"({"a":{"b":1)", R"({"a":{"b":1}})"},  // two braces appended
      {R"([{"a":1])", R"([{"a":1}])"},
      {"{\"a\":1}  \n", std::nullopt},  // nothing to fix
      {R"({"a":1,)", std::nullopt},     // ends with a comma
      {R"({"a":)", std::nullopt},       // ends with a colon
      {R"({"a":"b)", std::nullopt},     // ends inside a string
      {R"([[[[[1)", std::nullopt},      // five closers exceed the limit of four
      {R"([[[[1)", "[[[[1]]]]"},        // four are fine
      {R"({"a":1}})", std::nullopt},    // a closer with nothing open
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = repair_unbalanced_brackets(c.input, kMaxClosersAdded);
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonRepair, DuplicateCloser) {
  EXPECT_EQ(repair_duplicate_closer(R"({"a":{"b":1}}})", kMaxCloserRemovals), R"({"a":{"b":1}})");
  EXPECT_EQ(repair_duplicate_closer(R"({"a":[1]]})", kMaxCloserRemovals), R"({"a":[1]})");
  // A space between the two braces makes no candidate.
  EXPECT_EQ(repair_duplicate_closer(R"({"a":1} })", kMaxCloserRemovals), std::nullopt);
  // Closers inside strings are text.
  EXPECT_EQ(repair_duplicate_closer(R"({"a":"}}"} x)", kMaxCloserRemovals), std::nullopt);
  EXPECT_EQ(repair_duplicate_closer("", kMaxCloserRemovals), std::nullopt);
}

TEST(JsonRepair, StripCodeFence) {
  EXPECT_EQ(strip_code_fence("```python\nprint(1)\n```"), "print(1)");
  EXPECT_EQ(strip_code_fence("  ```JSON\n [1] \n``` "), "[1]");
  EXPECT_EQ(strip_code_fence("  no fence here \n"), "no fence here");
  EXPECT_EQ(strip_code_fence("```\n```"), "");
  // Unicode white space around the text is trimmed too.
  EXPECT_EQ(strip_code_fence("\u3000{\"a\":1}\u00a0"), "{\"a\":1}");
}

TEST(JsonRepair, LocateFirstJson) {
  EXPECT_EQ(locate_first_json(R"(x {"a":[1,2]} y)", JsonShape::Array), "[1,2]");
  EXPECT_EQ(locate_first_json("[1,2,3]", JsonShape::Object), std::nullopt);
  EXPECT_EQ(locate_first_json(R"(say {"a":"}"} ok)", JsonShape::Object), R"({"a":"}"})");
  // Square brackets are ignored while matching braces.
  EXPECT_EQ(locate_first_json(R"({"a":[}x)", JsonShape::Object), R"({"a":[})");
}

TEST(JsonRepair, LooseRepairPieces) {
  EXPECT_EQ(strip_comments("a/*x*/b//y\nc/*open"), "ab\nc");
  EXPECT_EQ(strip_trailing_commas("[1, ]"), "[1 ]");
  EXPECT_EQ(strip_trailing_commas("[1,  "), "[1,  ");  // only white space up to the end
  EXPECT_EQ(strip_trailing_commas(R"(["a,]"])"), R"(["a,]"])");
  EXPECT_EQ(escape_bare_control_chars("\"a\nb\"\n"), "\"a\\nb\"\n");
  EXPECT_EQ(escape_bare_control_chars("\"\x01\""), "\"\\u0001\"");
  // An escaped raw line break is copied as it is.
  EXPECT_EQ(escape_bare_control_chars("\"a\\\nb\""), "\"a\\\nb\"");
}

TEST(JsonRepair, ExtractField) {
  const std::string_view text = R"({"name": "say \"hi\"", "n": 5, "long": "一二三四五"})";
  EXPECT_EQ(extract_field(text, "name", 100), "say \"hi\"");
  EXPECT_EQ(extract_field(text, "n", 100), std::nullopt);
  EXPECT_EQ(extract_field(text, "long", 3), "一二三");
  EXPECT_EQ(extract_field(R"({"name": "cut off)", "name", 100), std::nullopt);
  EXPECT_EQ(extract_field(text, "missing", 100), std::nullopt);
}

TEST(JsonRepair, DecodeBasicEscapes) {
  EXPECT_EQ(decode_basic_escapes(R"(a\\b\nc\td\"e\/f\u0041\bg\)"), "a\\b\nc\td\"e/f\\u0041\\bg\\");
}

TEST(JsonRepair, SalvageArrayObjectsKeepsGoodOnesAndAsksFallbackForBroken) {
  const std::string_view text = R"([{"a":1}, {"b": nope}, {"c": 3)";
  std::vector<std::string> asked;
  const auto values =
      salvage_array_objects(text, [&](std::string_view candidate, std::string_view error) {
        asked.emplace_back(candidate);
        EXPECT_FALSE(error.empty());
        return std::optional<json::value>(json::object{{"salvaged", true}});
      });
  ASSERT_EQ(values.size(), 2u);  // the cut-off third object is lost
  EXPECT_EQ(values[0], J(R"({"a":1})"));
  EXPECT_EQ(values[1], J(R"({"salvaged":true})"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], R"({"b": nope})");

  // A stray closer before the array does not shift the count: later objects are still found.
  const auto stray = salvage_array_objects(R"(} [{"a":1},{"b":2}])", nullptr);
  EXPECT_EQ(stray.size(), 2u);

  const auto without = salvage_array_objects(R"([{"a":1,}, {"b":x}])", nullptr);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0], J(R"({"a":1})"));
}

TEST(JsonRepair, ExtractFencedWithRangeSkipsBlocksThatAreNotJson) {
  const std::string text = "intro\n```sh\nls -la\n```\nthen\n```json\n{\"ok\":true}\n```\ntail";
  const auto got = extract_fenced_with_range(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, J(R"({"ok":true})"));
  const auto second = text.find("```json");
  EXPECT_EQ(got->start, second);
  EXPECT_EQ(text.substr(got->end), "\ntail");
  EXPECT_FALSE(extract_fenced_with_range("```json\n{\"a\":1}"));
}

}  // namespace
}  // namespace nolva::util
