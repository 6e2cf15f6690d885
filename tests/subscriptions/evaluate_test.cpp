#include "subscriptions/evaluate.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace nolva::subscriptions::condition {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kNow = 1'700'000'000'000;

dispatch::DispatchTask sample_task() {
  dispatch::DispatchTask task;
  task.id = "dsp_1";
  task.task_type = "shop.order.created";
  task.priority = dispatch::DispatchPriority::Now;
  task.timestamp = kNow - 1'500;
  task.data = util::json::parse(
                  R"({"items":[{"sku":"A"},2],"title":"Ärger im Büro","n":null,"tags":["x","y"],"price":10})")
                  ->value;
  return task;
}

bool eval_text(std::string_view text, const dispatch::DispatchTask& task = sample_task()) {
  auto tree = ConditionAst::from_value(util::json::parse(text)->value);
  EXPECT_TRUE(tree.has_value()) << text;
  return evaluate(*tree, task, [] { return kNow; });
}

TEST(ConditionEvaluateTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      // Literals by the truth rule.
      {"true", true}, {R"("s")", true}, {"3", true}, {"[0]", true}, {R"({"a":1})", true},
      {"null", false}, {"false", false}, {"0", false}, {"0.0", false}, {R"("")", false},
      {"[]", false}, {"{}", false},
      {R"({"and":[]})", true}, {R"({"or":[]})", false},
      {R"({"eq":[1]})", false}, {R"({"ne":[1]})", false}, {R"({"eq":[1,1,1]})", false},
      {R"({"eq":[1,1.0]})", true}, {R"({"eq":[[1],[1.0]]})", false},
      {R"({"eq":[{"path":"data.missing"},null]})", true},
      {R"({"exists":{"path":"data.missing"}})", false}, {R"({"exists":{"path":"data.n"}})", false},
      {R"({"exists":{"path":"data.price"}})", true},
      {R"({"lt":["a","b"]})", false}, {R"({"lt":["a",1]})", false}, {R"({"lt":[1,2]})", true},
      {R"({"ge":[{"path":"data.price"},10]})", true},
      {R"({"in":{"needle":"Ä","haystack":{"path":"data.title"}}})", false},
      {R"({"contains":[{"path":"data.title"},"Ä"]})", true},
      {R"({"in":{"needle":2,"haystack":[2.0]}})", true},
      {R"({"contains":[{"path":"data.tags"},"y"]})", true},
      {R"({"contains_any":[{"path":"data.tags"},"x"]})", false},
      {R"({"contains_any":[{"path":"data.tags"},[]]})", false},
      {R"({"contains_any":[{"path":"data.tags"},["q","x"]]})", true},
      {R"({"starts_with":[{"path":"task_type"},"shop."]})", true},
      {R"({"icontains":[{"path":"data.title"},"ärger IM"]})", true},
      {R"({"iequals":["ÄB","äb"]})", false}, {R"({"iequals":["Shop","sHOP"]})", true},
      {R"({"regex_match":{"value":{"path":"task_type"},"pattern":"^shop\\.order"}})", true},
      {R"({"regex_match":{"value":{"path":"task_type"},"pattern":"a("}})", false},
      {R"({"regex_match":{"value":1,"pattern":"1"}})", false},
      {R"({"eq":[{"add":[1,2]},3.0]})", true}, {R"({"eq":[{"sub":[5]},5]})", true},
      {R"({"add":[]})", false}, {R"({"not":{"add":[]}})", false}, {R"({"not":{"add":["a"]}})", false},
      {R"({"not":{"div":[1,0]}})", false}, {R"({"or":[{"div":[1,0]},true]})", false},
      {R"({"or":[true,{"div":[1,0]}]})", true},
      {R"({"eq":[{"time_delta_ms":{"path":"timestamp"}},1500]})", true},
      {R"({"time_delta_ms":1.5})", false}, {R"({"time_delta_ms":"x"})", false},
      {R"({"eq":[{"now":null},1700000000000]})", true},
      {R"({"eq":[{"path":"priority"},"now"]})", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(eval_text(text), expected) << text;
}

TEST(ConditionEvaluateTest, LongTextsAreRefused) {
  auto task = sample_task();
  task.data = bj::object{{"t", std::string(4097, 'a')}};
  for (auto text : {R"({"starts_with":[{"path":"data.t"},"a"]})",
                    R"({"contains":[{"path":"data.t"},"a"]})",
                    R"({"icontains":[{"path":"data.t"},"a"]})",
                    R"({"iequals":[{"path":"data.t"},{"path":"data.t"}]})",
                    R"({"regex_match":{"value":{"path":"data.t"},"pattern":"a"}})"})
    EXPECT_FALSE(eval_text(text, task)) << text;
}

TEST(ConditionEvaluateTest, Paths) {
  const auto task = sample_task();
  const std::pair<const char*, const char*> cases[] = {
      {"data.items.0", R"({"sku":"A"})"}, {"data.items.+0", R"({"sku":"A"})"},
      {"data.items.00", R"({"sku":"A"})"}, {"data.items.-1", "null"}, {"data.items.", "null"},
      {"data.items.x", "null"}, {"data.items.9", "null"}, {"ID", "null"}, {"source", "null"},
      {"id.x", "null"}, {"", "null"}, {"priority", R"("now")"}, {"data.items.0.sku", R"("A")"},
      {"conversation_id", "null"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(util::json::dump(resolve_path(path, task)), expected) << path;
  EXPECT_EQ(resolve_path("data", task), task.data);
}

TEST(ConditionEvaluateTest, UnvalidatedTreesHitTheLimits) {
  ConditionAst deep;
  deep.literal = true;
  for (int i = 0; i < 16; ++i) {
    ConditionAst parent;
    parent.kind = Kind::Not;
    parent.operands.push_back(std::move(deep));
    parent.operands.push_back(ConditionAst{});
    parent.operands.resize(1);
    ConditionAst twice;
    twice.kind = Kind::Not;
    twice.operands.push_back(std::move(parent));
    deep = std::move(twice);
  }
  EXPECT_FALSE(evaluate(deep, sample_task()));
  ConditionAst wide;
  wide.kind = Kind::And;
  for (int i = 0; i < 128; ++i) wide.operands.push_back(ConditionAst{Kind::Literal, {}, true, {}});
  EXPECT_FALSE(evaluate(wide, sample_task()));
  wide.operands.pop_back();
  EXPECT_TRUE(evaluate(wide, sample_task()));
}

}  // namespace
}  // namespace nolva::subscriptions::condition
