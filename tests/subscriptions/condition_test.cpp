#include "subscriptions/condition.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace nolva::subscriptions::condition {
namespace {

namespace bj = boost::json;

bj::value parse(std::string_view text) { return util::json::parse(text)->value; }

ConditionAst read(std::string_view text) {
  auto tree = ConditionAst::from_value(parse(text));
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? *tree : ConditionAst{};
}

TEST(ConditionReadTest, LiteralsAndNonOperatorsStayLiterals) {
  for (auto text : {R"({})", R"({"and":[],"x":1})", R"([{"path":"id"}])", R"("s")", "1", "true",
                    "null", R"({"unknown":[1]})"}) {
    auto tree = read(text);
    EXPECT_EQ(tree.kind, Kind::Literal) << text;
    EXPECT_TRUE(json_equal(tree.to_value(), parse(text))) << text;
  }
}

TEST(ConditionReadTest, ConversionErrorsAreTheReadersTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":1})", "path operand must be string"},
      {R"({"and":{}})", "op `and` expects array operand"},
      {R"({"in":[1]})", "`in` expects {needle,haystack}"},
      {R"({"in":{"haystack":[]}})", "in.needle missing"},
      {R"({"in":{"needle":1}})", "in.haystack missing"},
      {R"({"contains_any":[1]})", "contains_any expects [haystack, needles]"},
      {R"({"contains_any":[1,2,3]})", "contains_any expects [haystack, needles]"},
      {R"({"regex_match":"x"})", "regex_match expects {value,pattern}"},
      {R"({"regex_match":{}})", "regex_match.value missing"},
      {R"({"regex_match":{"value":"a","pattern":3}})", "regex_match.pattern must be string"},
      {R"({"or":[true,{"path":2}]})", "path operand must be string"},
  };
  for (const auto& [text, error] : cases) {
    auto tree = ConditionAst::from_value(parse(text));
    ASSERT_FALSE(tree.has_value()) << text;
    EXPECT_EQ(tree.error(), error) << text;
  }
}

TEST(ConditionReadTest, CanonicalFormRoundTrips) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"now":[1,2]})", R"({"now":null})"},
      {R"({"in":{"haystack":[1],"x":0,"needle":2}})", R"({"in":{"needle":2,"haystack":[1]}})"},
      {R"({"regex_match":{"pattern":"a+","value":{"path":"data.t"},"z":1}})",
       R"({"regex_match":{"value":{"path":"data.t"},"pattern":"a+"}})"},
      {R"({"not":[1]})", R"({"not":[1]})"},
      {R"({"and":[{"eq":[{"path":"task_type"},"x"]},{"exists":{"path":"data.a"}}]})",
       R"({"and":[{"eq":[{"path":"task_type"},"x"]},{"exists":{"path":"data.a"}}]})"},
      {R"({"contains_any":[{"path":"data.tags"},["a","b"]]})",
       R"({"contains_any":[{"path":"data.tags"},["a","b"]]})"},
  };
  for (const auto& [in, out] : cases) {
    auto tree = read(in);
    EXPECT_EQ(tree.to_json_text(), out) << in;
    EXPECT_EQ(read(tree.to_json_text()), tree) << in;
  }
  EXPECT_EQ(read(R"({"not":[1]})").operands.at(0).kind, Kind::Literal);
}

TEST(ConditionReadTest, EqualityIgnoresMemberOrderButNotNumberForm) {
  EXPECT_EQ(read(R"({"eq":[{"a":1,"b":2},1]})"), read(R"({"eq":[{"b":2,"a":1},1]})"));
  EXPECT_FALSE(read("1") == read("1.0"));
}

ConditionAst nested_nots(int count) {
  ConditionAst tree;
  tree.literal = true;
  for (int i = 0; i < count; ++i) {
    ConditionAst parent;
    parent.kind = Kind::Not;
    parent.operands.push_back(std::move(tree));
    tree = std::move(parent);
  }
  return tree;
}

ConditionAst wide_and(int count) {
  ConditionAst tree;
  tree.kind = Kind::And;
  for (int i = 0; i < count; ++i) {
    ConditionAst leaf;
    leaf.literal = i;
    tree.operands.push_back(leaf);
  }
  return tree;
}

TEST(ConditionValidateTest, DepthAndNodeLimits) {
  EXPECT_TRUE(validate(nested_nots(15)).has_value());
  EXPECT_EQ(validate(nested_nots(16)).error(), "AST depth 17 exceeds MAX_DEPTH 16");
  EXPECT_TRUE(validate(wide_and(127)).has_value());
  EXPECT_EQ(validate(wide_and(128)).error(), "AST nodes 129 exceed MAX_NODES 128");
  auto both = wide_and(200);
  both.operands.at(0) = nested_nots(20);
  EXPECT_TRUE(validate(both).error().starts_with("AST depth"));
}

TEST(ConditionValidateTest, PatternsAreCompiledAndBounded) {
  auto bad = read(R"({"regex_match":{"value":"x","pattern":"a(\"b"}})");
  auto result = validate(bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(R"(invalid regex "a(\"b": )")) << result.error();
  // Look-around and backreferences are outside the linear-time syntax.
  EXPECT_FALSE(validate(read(R"j({"regex_match":{"value":"x","pattern":"a(?=b)"}})j")).has_value());
  EXPECT_TRUE(validate(read(R"({"regex_match":{"value":"x","pattern":"(?i)abc"}})")).has_value());
  const std::string long_pattern(kMaxPatternBytes + 1, 'a');
  EXPECT_FALSE(compile_regex_cached(long_pattern).has_value());
}

TEST(ConditionValidateTest, PatternCacheIsBounded) {
  for (std::size_t i = 0; i < kPatternCacheCapacity + 50; ++i)
    ASSERT_TRUE(compile_regex_cached("bound" + std::to_string(i)).has_value());
  EXPECT_LE(regex_cache_size(), kPatternCacheCapacity);
  auto a = compile_regex_cached("shared-x");
  auto b = compile_regex_cached("shared-x");
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace nolva::subscriptions::condition
