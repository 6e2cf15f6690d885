#include "agent/run/prompt.hpp"

#include <gtest/gtest.h>

#include "agent/run/coordinator.hpp"
#include "fixture.hpp"

namespace nolva::agent::runner::testing {
namespace {

TEST(SystemPrompt, SegmentsFollowToolsAndLocale) {
  const std::vector<std::string> none, tools{"lookup", "orders"};
  struct Case {
    const std::vector<std::string>* tools;
    std::string locale;
    bool has_tool_rules;
    std::string language;
  };
  for (const auto& c : {Case{&none, "en-GB", false, "你必须始终使用简体中文回复。"},
                        Case{&tools, "en", true, "You MUST respond entirely in English."}}) {
    const auto built = prompt::build_system_prompt_with_stats(
        prompt::PromptInputs{c.locale, *c.tools, std::string(""), std::nullopt, nullptr,
                             std::nullopt, std::nullopt, std::string("P")});
    std::vector<std::string> labels;
    std::uint64_t sum = 0;
    for (const auto& s : built.stats.segments) {
      labels.push_back(s.label);
      sum += s.tokens;
    }
    EXPECT_EQ(sum, built.stats.system + built.stats.skills + built.stats.memory);
    EXPECT_EQ(labels.front(), "角色定义");
    EXPECT_EQ(std::ranges::count(labels, "商家信息"), 0);  // empty merchant information
    EXPECT_EQ(std::ranges::count(labels, "工具使用规则"), c.has_tool_rules ? 1 : 0);
    EXPECT_EQ(std::ranges::count(labels, "项目上下文"), 1);
    EXPECT_EQ(labels.back(), "技能引导");
    EXPECT_NE(built.text.find("\n## 语言要求\n" + c.language), std::string::npos);
  }
}

TEST(SystemPrompt, BreakdownNamesEveryToolSchema) {
  prompt::PromptStats stats;
  stats.segments.push_back({"角色定义", 10, prompt::PromptSeg::System});
  stats.system = 10;
  const std::vector<bj::value> schemas{bj::object{{"function", bj::object{{"name", "lookup"}}}},
                                       bj::object{{"name", "bare"}}, bj::object{{"x", 1}}};
  const auto b = context_breakdown(stats, schemas);
  EXPECT_EQ(b.at("system").as_uint64(), 10u);
  const auto& items = b.at("toolsItems").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("label").as_string(), "lookup");
  EXPECT_EQ(items[1].at("label").as_string(), "bare");
  EXPECT_EQ(items[2].at("label").as_string(), "(未命名)");
  EXPECT_EQ(items[2].at("tokens").as_uint64(), 2u);  // {"x":1} is 7 bytes
}

}  // namespace
}  // namespace nolva::agent::runner::testing

namespace nolva::agent::runner::testing {
namespace {

using namespace llm::types;
using Coordination = RunFixture;

TEST(Coordinator, DecisionsAreReadStrictlyOrDefaulted) {
  struct Case {
    std::string reply;
    bool needs;
    std::size_t tasks;
  };
  for (const auto& c : {
           Case{R"({"needs_coordination":true,"sub_tasks":["a","b"],"reason":null})", true, 2},
           Case{"好的\n```json\n{\"needs_coordination\":true,\"sub_tasks\":[\"a\"]}\n```", true, 1},
           Case{R"({"needs_coordination":true})", false, 0},  // sub_tasks missing
           Case{R"({"needs_coordination":true,"sub_tasks":[]} {"x":1})", false, 0},
           Case{R"({"needs_coordination":true,"needs_coordination":true,"sub_tasks":[]})", false,
                0},
           Case{"} nothing {", false, 0},
       }) {
    const auto d = coordinator::parse_decision(c.reply);
    EXPECT_EQ(d.needs_coordination, c.needs) << c.reply;
    EXPECT_EQ(d.sub_tasks.size(), c.tasks) << c.reply;
  }
}

TEST_F(Coordination, CoordinationNeededSwitchesThePromptForEveryTurn) {
  memory_.messages.push_back(Message::user("earlier"));
  LlmResponse decision;
  decision.content = R"({"needs_coordination":true,"sub_tasks":["reply","report"]})";
  model_->add_send(decision);
  model_->add_turn({false, {text_chunk("已分派。")}});
  auto result = run("reply to all bad reviews and calculate monthly revenue");
  ASSERT_TRUE(result);
  ASSERT_EQ(model_->send_requests.size(), 1u);
  const auto& system = std::get<TextPart>(model_->stream_requests[0][0].content[0]).text;
  EXPECT_TRUE(system.starts_with("你是 NolvaAI 任务协调器 (Coordinator)。")) << system;
  EXPECT_NE(system.find("### 数据分析 Worker\n- 类型: task（一次性执行）"), std::string::npos);
}

TEST_F(Coordination, ShortOrFirstMessagesSkipCoordinatorDetection) {
  model_->add_turn({false, {text_chunk("好。")}});
  ASSERT_TRUE(run("reply to all bad reviews and calculate monthly revenue"));
  EXPECT_TRUE(model_->send_requests.empty());  // the first message of the conversation
}

}  // namespace
}  // namespace nolva::agent::runner::testing
