#include "memory/recall.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

using recall::parse_selection_response;
using recall::parse_topic_drift;
using recall::RecallResult;

TEST(MemoryRecall, SelectionAnswersAreReadStrictlyThenByBraces) {
  const recall::SurfacedIds valid = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"selected_memories": ["m1", "x", "m2"]})", {"m1", "m2"}},
      {"```json\n{\"selected_memories\": [\"m3\"]}\n```", {"m3"}},
      {R"({"selected_memories": ["m1","m2","m3","m4","m5","m6","m7"]})",
       {"m1", "m2", "m3", "m4", "m5"}},
      {R"({"selected_memories": ["nope"]})", {}},
      {"} nothing {", {}},
      {"not json at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_selection_response(c.answer, valid), c.want) << c.answer;
}

TEST(MemoryRecall, DriftAnswers) {
  struct Case {
    std::string answer;
    bool changed;
    std::optional<std::string> summary;
  };
  const std::vector<Case> cases = {
      {R"(Sure: {"topic_changed": true, "new_topic_summary": "pricing"})", true, "pricing"},
      {R"({"topic_changed": false})", false, std::nullopt},
      {R"([true, "shipping"])", true, "shipping"},
      {"no idea", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_topic_drift(c.answer);
    EXPECT_EQ(r.topic_changed, c.changed) << c.answer;
    EXPECT_EQ(r.new_topic_summary, c.summary) << c.answer;
  }
}

TEST(MemoryRecall, PromptFormat) {
  RecallResult r;
  EXPECT_EQ(r.format_for_prompt(), "");
  Memory a;
  a.memory_type = "user";
  a.name = "tea";
  a.content = "likes tea";
  r.memories = {a, a};
  EXPECT_EQ(r.format_for_prompt(),
            "以下是与当前对话相关的记忆，请参考但注意验证时效性：\n\n### [user] tea\nlikes tea\n\n### "
            "[user] tea\nlikes tea\n");
  r.prerendered = "pre";
  EXPECT_EQ(r.format_for_prompt(), "pre");
}

class RecallStore : public MemoryTest {};

TEST_F(RecallStore, SelectedMemoriesAreReadOnceEachAndSurfacedOnesSkipped) {
  const auto tea = add("tea", "likes green tea");
  const auto code = add("code", "writes rust");
  model_->add_send(reply(
      "{\"selected_memories\": [\"" + tea.id + "\", \"" + tea.id + "\", \"" + code.id + "\"]}"));
  auto r = run_sync(recall::find_relevant_memories(store_, model_, "me", "what do I drink?", {}));
  ASSERT_EQ(r.memories.size(), 2u);
  EXPECT_EQ(r.surfaced_ids, (std::vector<std::string>{tea.id, code.id}));
  EXPECT_EQ(store_->get("me", tea.id)->access_count, 1);
  ASSERT_EQ(model_->send_requests.size(), 1u);
  const auto& user = model_->send_requests[0][1];
  EXPECT_NE(recall::first_text(user)->find("id=" + tea.id), std::string::npos);

  // Everything surfaced already, or nothing stored: no model call.
  auto none = run_sync(
      recall::find_relevant_memories(store_, model_, "me", "x", {tea.id, code.id}));
  EXPECT_TRUE(none.empty());
  auto nobody = run_sync(recall::find_relevant_memories(store_, model_, "nobody", "x", {}));
  EXPECT_TRUE(nobody.empty());
  EXPECT_EQ(model_->send_requests.size(), 1u);
}

TEST_F(RecallStore, AFailedModelCallIsLoggedAndAnswersEmpty) {
  add("tea", "likes tea");
  model_->add_send(std::unexpected(llm::error::LlmError::network_error("down")));
  logging::LogCapture logs;
  auto r = run_sync(recall::find_relevant_memories(store_, model_, "me", "tea?", {}));
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(logs.contains("findRelevantMemories failed — returning empty"));
}

std::size_t manifest_lines(const llm::types::Message& user) {
  const std::string& text = *recall::first_text(user);
  std::size_t n = 0;
  for (auto at = text.find(" id=mem_"); at != std::string::npos; at = text.find(" id=mem_", at + 1)) ++n;
  return n;
}

TEST_F(RecallStore, MoreThanFortyCandidatesAreNarrowedByTheVectorPreFilter) {
  auto provider = std::make_shared<db::testing_support::FakeEmbedding>("fake", 8);
  provider->unit = true;
  store_->set_embedding_provider(provider);
  store_->set_background_executor([](std::function<void()> f) { f(); });
  std::vector<Memory> all;
  for (int i = 0; i < 41; ++i) all.push_back(add("note " + std::to_string(i), "d"));
  model_->add_send(reply(R"({"selected_memories": []})"));
  logging::LogCapture logs;
  EXPECT_TRUE(run_sync(recall::find_relevant_memories(store_, model_, "me", "tea?", {})).empty());
  EXPECT_TRUE(logs.contains("memory recall: vector pre-filter applied identity_id=me before=41 after=30"));
  EXPECT_EQ(manifest_lines(model_->send_requests.at(0).at(1)), 30u);

  // Forty candidates (one already surfaced): no pre-filter, the model sees all forty.
  model_->add_send(reply(R"({"selected_memories": []})"));
  run_sync(recall::find_relevant_memories(store_, model_, "me", "tea?", {all[0].id}));
  EXPECT_EQ(manifest_lines(model_->send_requests.at(1).at(1)), 40u);
}

TEST_F(RecallStore, TopicDriftNeedsFourMessages) {
  using llm::types::Message;
  std::vector<Message> three = {Message::user("a"), Message::user("b"), Message::user("c")};
  EXPECT_EQ(run_sync(recall::detect_topic_drift(model_, three)), std::nullopt);
  EXPECT_TRUE(model_->send_requests.empty());
  auto four = three;
  four.push_back(Message::user("by the way, shipping?"));
  model_->add_send(reply(R"({"topic_changed": true, "new_topic_summary": "shipping"})"));
  EXPECT_EQ(run_sync(recall::detect_topic_drift(model_, four)), "shipping");
}

}  // namespace
}  // namespace nolva::memory::test
