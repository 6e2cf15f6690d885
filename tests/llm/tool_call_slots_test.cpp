#include "llm/protocol/tool_call_slots.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/json.hpp>

#include "log/logging.hpp"

namespace nolva::llm::protocol::openai {
namespace {

namespace json = boost::json;

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Captures what finalisation logs, in order.
class ToolCallSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logging::get("llm::protocol::openai");
    log_->set_level(spdlog::level::debug);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log_->sinks().push_back(sink_);
  }
  void TearDown() override { log_->sinks().pop_back(); }

  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (const auto& m : sink_->last_raw()) {
      out.push_back({m.level, std::string(m.payload.begin(), m.payload.end())});
    }
    return out;
  }

  std::optional<types::NativeToolCall> finalize(std::size_t pos, ToolCallSlot slot,
                                                std::optional<std::string_view> finish = {}) {
    return finalize_tool_call_slot(pos, slot, finish, ids_);
  }

  SynthIdSequence ids_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(ToolCallSlots, CompleteSlotPassesThroughSilently) {
  const auto call = finalize(0, {"call_1", "search", R"({"q":"x"})"});
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (types::NativeToolCall{"call_1", "search", json::parse(R"({"q":"x"})")}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(ToolCallSlots, SlotWithoutNameIsDropped) {
  EXPECT_FALSE(finalize(0, {"call_1", "", R"({"q":"x"})"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(ToolCallSlots, MissingIdsAreSynthesisedUniquelyAndWarnedOnce) {
  const std::vector<ToolCallSlot> slots = {{"", "T", "{}"}, {"", "T", "{}"}, {"", "", "{}"}};
  const auto calls = finalize_tool_call_slots(slots, std::nullopt, ids_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_synth_0_T_0");
  EXPECT_EQ(calls[1].id, "call_synth_1_T_1");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, spdlog::level::warn);
  EXPECT_NE(logged[0].text.find("first-seen warning"), std::string::npos);
  EXPECT_EQ(logged[1].level, spdlog::level::debug);
  // A later answer keeps counting: ids never repeat within the sequence.
  EXPECT_EQ(finalize(0, {"", "T", "{}"})->id, "call_synth_0_T_2");
}

TEST_F(ToolCallSlots, ClippedClosingBraceIsAppended) {
  const auto call = finalize(0, {"c", "write", R"({"path":"a","opts":{"x":1})"});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, json::parse(R"({"path":"a","opts":{"x":1}})"));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::warn);
  EXPECT_NE(logged[0].text.find("appending closing brackets"), std::string::npos);
  EXPECT_NE(logged[0].text.find("added=1"), std::string::npos);
}

TEST_F(ToolCallSlots, DoubledClosingBraceIsRemovedAndIdStillSynthesisedSilently) {
  const auto call = finalize(3, {"", "write", R"({"a":{"b":1}}})"});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(call->id, "call_synth_3_write_0");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].text.find("removed=1"), std::string::npos);
}

TEST_F(ToolCallSlots, FiveMissingClosersAreBeyondRepair) {
  const auto call = finalize(0, {"c", "deep", R"({"a":[{"b":[{"c":1)"});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, kTruncationErrorTool);
  EXPECT_EQ(call->id, "c");
}

TEST(ClassifyUnusableArguments, Modes) {
  struct Case {
    std::string_view args;
    std::optional<std::string_view> finish;
    std::string_view mode;
  };
  const Case cases[] = {
      {R"({"items": [...], "x": )", "length", "placeholder"},
      {R"({"items": {…})", std::nullopt, "placeholder"},
      {R"({"a":1)", "length", "truncated"},
      {R"({"a":"cut in)", std::nullopt, "truncated"},
      {R"({"a":1 "b":2})", std::nullopt, "malformed"},
      {R"({"a":1}x)", std::nullopt, "malformed"},
      {R"({"a":1},)", std::nullopt, "truncated"},
      {"", std::nullopt, "truncated"},
      {"  \n", "stop", "truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_unusable_arguments(c.args, c.finish), c.mode) << c.args;
  }
}

TEST_F(ToolCallSlots, UnusableArgumentsBecomeTruncationErrorCall) {
  const auto call = finalize(2, {"", "dispatch", ""}, "stop");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, "call_synth_truncerr_2_dispatch_0");
  EXPECT_EQ(call->name, "__truncation_error__");
  const auto& args = call->arguments.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : args) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"intended_tool", "failure_mode", "args_len", "finish_reason",
                                      "hint", "remediation", "args_preview", "args_tail"}));
  EXPECT_EQ(args.at("intended_tool"), "dispatch");
  EXPECT_EQ(args.at("failure_mode"), "truncated");
  EXPECT_EQ(args.at("args_len"), 0);
  EXPECT_EQ(args.at("finish_reason"), "stop");
  EXPECT_EQ(args.at("args_preview"), "");
  EXPECT_EQ(args.at("args_tail"), "");
  EXPECT_TRUE(args.at("hint").as_string().starts_with("流在参数中途被切断"));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].text.find("surfacing as __truncation_error__"), std::string::npos);

  const auto unknown = finalize(0, {"id9", "x", "[...]"});
  EXPECT_EQ(unknown->arguments.at("finish_reason"), "<unknown>");
  EXPECT_EQ(unknown->arguments.at("failure_mode"), "placeholder");
  EXPECT_EQ(unknown->id, "id9");
}

TEST_F(ToolCallSlots, PreviewAndTailNeverCutACharacter) {
  // 1,000 bytes: "{\"t\":\"" then three-byte characters, never closed.
  std::string args = R"({"t":")";
  while (args.size() + 3 <= 1000) args += "汉";
  args += "x";
  ASSERT_EQ(args.size(), 1000u);
  const auto call = finalize(0, {"c", "w", args});
  const auto& obj = call->arguments.as_object();
  const std::string preview(obj.at("args_preview").as_string());
  const std::string tail(obj.at("args_tail").as_string());
  EXPECT_LE(preview.size(), 240u);
  EXPECT_LE(tail.size(), 60u);
  EXPECT_GE(preview.size(), 238u);
  EXPECT_TRUE(args.starts_with(preview));
  EXPECT_TRUE(args.ends_with(tail));
  EXPECT_EQ(tail.size() % 3, 1u);  // whole characters plus the final "x"
  EXPECT_EQ((preview.size() - 6) % 3, 0u);
  EXPECT_EQ(obj.at("args_len"), 1000);
}

}  // namespace
}  // namespace nolva::llm::protocol::openai
