#include "util/schema_check.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nolva::util::schema_check {
namespace {

namespace json = boost::json;
using Errors = std::vector<std::string>;

struct Case {
  const char* label;
  std::string_view schema;
  std::string_view value;
  Errors expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }
};

const Case kCases[] = {
    {"IntegerRejects50",
     R"({"type":"integer"})",
     "5.0",
     {"$: expected type `integer`, got number"}},
    {"IntegerAccepts5", R"({"type":"integer"})", "5", {}},
    {"NullableAcceptsNull", R"({"type":["string","null"]})", "null", {}},
    {"NullableRejectsInteger",
     R"({"type":["string","null"]})",
     "7",
     {"$: expected type one of `string` | `null`, got integer"}},
    {"UnknownTypeNameAcceptsAll", R"({"type":"date"})", "[1]", {}},
    {"TypeMismatchStopsChecks",
     R"({"type":"object","required":["a"]})",
     "[1]",
     {"$: expected type `object`, got array"}},
    {"EnumListsFirstFive",
     R"({"enum":["a","b","c","d","e","f","g"]})",
     R"("z")",
     {R"($: value "z" not in enum ["a", "b", "c", "d", "e", …])"}},
    {"EnumOfFiveHasNoEllipsis",
     R"({"enum":[1,2,3,4,5]})",
     "6",
     {"$: value 6 not in enum [1, 2, 3, 4, 5]"}},
    {"EnumStringIsNotNumber", R"({"enum":[1]})", R"("1")", {R"($: value "1" not in enum [1])"}},
    {"Const", R"({"const":{"k":1}})", R"({"k":2})", {R"($: value {"k":2} != const {"k":1})"}},
    {"MinimumAndMaximum",
     R"({"minimum":1.5,"maximum":3})",
     "0.25",
     {"$: value 0.25 below minimum 1.5"}},
    {"MaximumWholeNumbers", R"({"maximum":3})", "10", {"$: value 10 above maximum 3"}},
    {"ExclusiveMinimumZero", R"({"exclusiveMinimum":0})", "0", {"$: value 0 must be > 0"}},
    {"ExclusiveMaximum", R"({"exclusiveMaximum":10})", "10", {"$: value 10 must be < 10"}},
    {"BooleanExclusiveMinimumIgnored", R"({"exclusiveMinimum":true})", "0", {}},
    {"LargeBoundHasNoExponent",
     R"({"maximum":1e21})",
     "2e21",
     {"$: value 2000000000000000000000 above maximum 1000000000000000000000"}},
    {"MinLengthCountsCharacters",
     R"({"minLength":3})",
     R"("中文")",
     {"$: expected at least 3 characters, got 2"}},
    {"MaxLength", R"({"maxLength":1})", R"("ab")", {"$: expected at most 1 characters, got 2"}},
    {"NegativeLengthBoundIgnored", R"({"minLength":-1})", R"("")", {}},
    {"ItemsAndSizes",
     R"({"items":{"type":"string"},"minItems":3,"maxItems":1})",
     R"(["a",2])",
     {"$[1]: expected type `string`, got integer", "$: expected at least 3 items, got 2",
      "$: expected at most 1 items, got 2"}},
    {"RequiredInOrder",
     R"({"required":["b","a",7]})",
     R"({"c":1})",
     {"$: missing required field `b`", "$: missing required field `a`"}},
    {"NestedPath",
     R"({"properties":{"rows":{"items":{"required":["id"]}}}})",
     R"({"rows":[{"id":1},{"id":2},{"name":"x"}]})",
     {"$.rows[2]: missing required field `id`"}},
    {"AdditionalFalseWithProperties",
     R"({"properties":{"a":{}},"additionalProperties":false})",
     R"({"a":1,"x":2})",
     {"$: unknown field `x` not allowed (additionalProperties: false)"}},
    {"AdditionalFalseWithoutProperties",
     R"({"additionalProperties":false})",
     R"({"a":1,"b":2})",
     {"$: unknown field `a` not allowed (additionalProperties: false)",
      "$: unknown field `b` not allowed (additionalProperties: false)"}},
    {"AdditionalSchema",
     R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})",
     R"({"a":1,"b":2})",
     {"$.b: expected type `string`, got integer"}},
    {"SchemaTrueChecksNothing", "true", R"({"a":1})", {}},
};

class SchemaCheckTable : public ::testing::TestWithParam<Case> {};

TEST_P(SchemaCheckTable, Messages) {
  const auto& c = GetParam();
  EXPECT_EQ(validate(json::parse(c.schema), json::parse(c.value)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SchemaCheckTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SchemaCheck, IntegerAndFloatAreNeverEqual) {
  EXPECT_EQ(validate(json::parse(R"({"enum":[1]})"), json::value(1.0)).size(), 1u);
  EXPECT_EQ(validate(json::parse(R"({"const":1.0})"), json::value(1)).size(), 1u);
  EXPECT_TRUE(validate(json::parse(R"({"enum":[1]})"), json::value(1u)).empty());
}

TEST(SchemaCheck, ConstMismatchShowsFirst80BytesOfLongString) {
  const std::string long_text(100, 'x');
  const auto errors = validate(json::object{{"const", "y"}}, json::value(long_text));
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected_short = "\"" + std::string(79, 'x') + "\xE2\x80\xA6";
  EXPECT_EQ(errors[0], "$: value " + expected_short + " != const \"y\"");
}

TEST(SchemaCheck, ShortNeverSplitsACharacter) {
  // 26 three-byte characters after the quote: byte 80 falls inside the 27th character.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "字";
  const auto s = short_json(json::value(text));
  EXPECT_EQ(s, "\"" + text.substr(0, 78) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace nolva::util::schema_check
