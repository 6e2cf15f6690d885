#include "memory/prefetch.hpp"

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

using prefetch::is_idle_message;

TEST(MemoryPrefetch, GreetingsAndAcknowledgementsAreIdle) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"你好！", true},       {"  Thanks.  ", true}, {"ok", true},
      {"12", false},          {"1", false},         {"帮我查一下订单", false},
      {"good morning!", true}, {"", true},           {"what do I usually drink?", false},
  };
  for (const auto& [text, idle] : cases) EXPECT_EQ(is_idle_message(text), idle) << text;
}

class PrefetchStore : public MemoryTest {
 protected:
  std::string last_user_text() {
    const auto& req = model_->send_requests.back();
    return std::get<llm::types::TextPart>(req.back().content.front()).text;
  }
};

TEST_F(PrefetchStore, AQuestionRunsThePipelineAndAGreetingMakesNoModelCall) {
  const auto tea = add("drinks oolong", "oolong preference", "me", MemoryType::Preference);
  EXPECT_EQ(run_sync(prefetch::turn_zero_recall(store_, model_, "me", "你好", {}, {})),
            std::nullopt);
  EXPECT_TRUE(model_->send_requests.empty());

  model_->add_send(reply(R"({"intent":"lookup","keys":["oolong"],"queries":[]})"));
  model_->add_send(reply("{\"items\":[{\"id\":\"mem:" + tea.id + "\",\"keep\":\"full\"}]}"));
  auto got = run_sync(
      prefetch::turn_zero_recall(store_, model_, "me", "what tea should I drink?", {}, {}));
  ASSERT_TRUE(got);
  EXPECT_NE(got->block.find("### [memory/full] drinks oolong  \u00B7  id=mem:" + tea.id),
            std::string::npos);
  EXPECT_EQ(got->surfaced_ids, (std::vector<std::string>{tea.id}));
  EXPECT_NE(last_user_text().find("id=mem:" + tea.id + " source=mem"), std::string::npos);

  // Already shown in this run: no candidate, so no distillation call.
  model_->add_send(reply(R"({"intent":"lookup","keys":["oolong"],"queries":[]})"));
  EXPECT_EQ(run_sync(prefetch::turn_zero_recall(store_, model_, "me", "what tea should I drink?",
                                                {}, {tea.id})),
            std::nullopt);
  EXPECT_EQ(model_->send_requests.size(), 3u);
}

TEST_F(PrefetchStore, AChitChatIntentAsksNoSourceAndAFailedDistillationKeepsEverything) {
  const auto tea = add("drinks oolong", "oolong preference", "me", MemoryType::Preference);
  model_->add_send(reply(R"({"intent":"chat","keys":[],"queries":[]})"));
  EXPECT_EQ(run_sync(prefetch::turn_zero_recall(store_, model_, "me", "nice weather today", {}, {})),
            std::nullopt);
  EXPECT_EQ(model_->send_requests.size(), 1u);

  model_->add_send(reply(R"({"intent":"lookup","keys":["oolong"],"queries":[]})"));
  model_->add_send(reply("garbled"));
  auto got =
      run_sync(prefetch::turn_zero_recall(store_, model_, "me", "which tea again?", {}, {}));
  ASSERT_TRUE(got);
  EXPECT_NE(got->block.find("[memory/full] drinks oolong"), std::string::npos);
}

TEST_F(PrefetchStore, DriftRetrievalRunsOnlyAfterANewTopic) {
  const auto tea = add("drinks oolong", "oolong preference", "me", MemoryType::Preference);
  std::vector<llm::types::Message> messages;
  for (int i = 0; i < 4; ++i) messages.push_back(llm::types::Message::user("msg " + std::to_string(i)));
  model_->add_send(reply(R"({"topic_changed": false, "new_topic_summary": ""})"));
  EXPECT_EQ(run_sync(prefetch::run_drift_retrieval(store_, model_, "me", messages, {})),
            std::nullopt);
  model_->add_send(reply(R"({"topic_changed": true, "new_topic_summary": "tea choice"})"));
  model_->add_send(reply(R"({"intent":"lookup","keys":["oolong"],"queries":[]})"));
  model_->add_send(reply(R"({"items":[]})"));
  auto got = run_sync(prefetch::run_drift_retrieval(store_, model_, "me", messages, {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->surfaced_ids, (std::vector<std::string>{tea.id}));
  EXPECT_NE(last_user_text().find("## User question\n\ntea choice"), std::string::npos);
}

}  // namespace
}  // namespace nolva::memory::test
