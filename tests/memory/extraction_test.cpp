#include "memory/extraction.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "memory/extract_hook.hpp"
#include "memory/memory_ops.hpp"
#include "memory/recall.hpp"
#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

using agent::runner::testing::ScriptedTurn;
using agent::runner::testing::text_chunk;
using extraction::ExtractMemoriesService;
using extraction::message_key;
using llm::types::Message;

TEST(MemoryExtraction, MessageKeysAreSipHash13OfTheFirstTextPart) {
  EXPECT_EQ(message_key(Message::user("hello")), "msg_e037876b880b8ed9");
  EXPECT_EQ(message_key(Message::user("我喜欢喝茶")), "msg_ca22722b9d47ece5");
  EXPECT_EQ(message_key(Message::user("")), "msg_30406ea523c53def");
  const auto tools_only = Message::assistant_with_tool_calls("", {{"c1", "f", {}}});
  EXPECT_EQ(message_key(tools_only), std::nullopt);

  const std::vector<Message> msgs = {Message::user("a"), Message::user("b"), Message::user("c")};
  EXPECT_EQ(extraction::filter_messages_after_cursor(msgs, message_key(msgs[1])).size(), 1u);
  EXPECT_EQ(extraction::filter_messages_after_cursor(msgs, "msg_0").size(), 3u);
  EXPECT_EQ(extraction::build_conversation_summary(
                extraction::filter_messages_after_cursor(msgs, std::nullopt)),
            "[User] a\n[User] b\n[User] c");
}

class ExtractionTest : public MemoryTest {
 protected:
  ExtractionTest() {
    auto tools = std::make_shared<agent::tools::ToolRegistry>();
    tools->register_tool(std::make_shared<tools::MemoryOps>(store_, model_));
    service_ = std::make_shared<ExtractMemoriesService>(
        extraction::ExtractionDeps{model_, tools, store_, nullptr});
  }
  std::expected<std::size_t, std::string> extract(const std::string& conv,
                                                  const std::vector<Message>& msgs,
                                                  std::uint64_t turn) {
    return run_sync(service_->extract(conv, "me", msgs, turn));
  }
  void answer(std::string text) { model_->add_turn(ScriptedTurn{false, {text_chunk(std::move(text))}}); }

  std::shared_ptr<ExtractMemoriesService> service_;
  std::vector<Message> chat_ = {Message::user("I only drink green tea"), Message::user("noted"),
                                Message::user("and reply in English please")};
};

constexpr std::string_view kTwo =
    R"([{"name": "drinks green tea", "description": "tea preference", "type": "preference",
         "body": "Green tea only."},
        {"name": "replies in English", "type": "feedback", "body": "Answer in English."}])";

TEST_F(ExtractionTest, TheThirdTurnOfAConversationExtractsAndMarksItsOwnProgress) {
  EXPECT_EQ(extract("A", chat_, 1), 0u);
  EXPECT_EQ(extract("A", chat_, 2), 0u);
  EXPECT_EQ(model_->stream_count(), 0u);

  answer(std::string(kTwo));
  logging::LogCapture logs;
  auto stored = extract("A", chat_, 3);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 2u);
  EXPECT_TRUE(logs.contains("📝 Saved 2 memories"));
  EXPECT_EQ(service_->last_extracted_turn("A"), 3u);
  EXPECT_EQ(service_->cursor("A"), message_key(chat_.back()));
  const auto headers = store_->scan_headers("me", 10);
  ASSERT_EQ(headers.size(), 2u);
  // The fork saw the conversation and no memory list yet.
  const auto& prompt = model_->stream_requests.at(0);
  std::string all;
  for (const auto& m : prompt) {
    if (const auto* t = recall::first_text(m)) all += *t;
  }
  EXPECT_NE(all.find("Recent conversation:\n[User] I only drink green tea"), std::string::npos);
  EXPECT_EQ(all.find("## Existing memories"), std::string::npos);

  // Turn 4 of A is too close; conversation B keeps its own mark and extracts at its turn 3,
  // now shown the existing memories.
  EXPECT_EQ(extract("A", chat_, 4), 0u);
  answer("[]");
  EXPECT_EQ(extract("B", chat_, 3), 0u);
  EXPECT_EQ(model_->stream_count(), 2u);
  EXPECT_EQ(service_->last_extracted_turn("B"), 3u);
  EXPECT_EQ(service_->cursor("B"), std::nullopt);  // nothing stored, the cursor stays

  // A's cursor covers its last message: nothing new, no fork.
  EXPECT_EQ(extract("A", chat_, 7), 0u);
  EXPECT_EQ(model_->stream_count(), 2u);
}

TEST_F(ExtractionTest, ManualMemoryWritesAndFailedForksLeaveTheMarkAlone) {
  auto with_call = chat_;
  with_call.push_back(Message::assistant_with_tool_calls("", {{"c1", "memory_ops", {}}}));
  EXPECT_EQ(extract("A", with_call, 3), 0u);
  EXPECT_EQ(model_->stream_count(), 0u);

  // The turn loop retries a failed stream, then tries a plain call; everything fails.
  for (int i = 0; i < 2; ++i) model_->add_turn(ScriptedTurn{true, {}});
  model_->add_send(std::unexpected(llm::error::LlmError::network_error("down")));
  auto failed = extract("A", chat_, 3);
  EXPECT_FALSE(failed);
  EXPECT_EQ(service_->last_extracted_turn("A"), 0u);
  EXPECT_EQ(store_->count_by_identity("me"), 0);
}

TEST_F(ExtractionTest, TheHookRunsExtractionsOnTheAccountsTasksAndStopsWithItsToken) {
  runtime::CancellationToken account;
  auto tasks = std::make_shared<runtime::TaskGroup>();
  ExtractMemoriesHook hook(service_, account.child(), tasks);
  answer(std::string(kTwo));
  agent::hooks::PostTurnContextCompat ctx{"A", "me", chat_, std::nullopt, 3, nullptr};
  EXPECT_EQ(run_sync(hook.execute(ctx)), std::nullopt);
  run_sync(tasks->idle());
  EXPECT_EQ(store_->count_by_identity("me"), 2);

  account.cancel();
  EXPECT_EQ(run_sync(hook.execute(ctx)), std::nullopt);
  EXPECT_EQ(tasks->running(), 0u);
}

}  // namespace
}  // namespace nolva::memory::test
