// Closing rows of failed and stopped chat turns, and taking such a turn back for a retry.
#include "db/turn_outcomes.hpp"

#include "business_fixture.hpp"
#include "db/conversations.hpp"

namespace nolva::db {
namespace {

namespace outcomes = turn_outcomes;

class TurnOutcomesTest : public testing_support::BusinessDbTest {
 protected:
  void SetUp() override { conversation("ses_1"); }
  void row(const std::string& kind, const std::string& role, const std::string& content,
           std::optional<std::string> type = std::nullopt) {
    conversations::NewMessageRecord r;
    r.kind = kind;
    if (!role.empty()) r.role = role;
    r.content = content;
    r.message_type = std::move(type);
    conversations::append_message(pool_, "ses_1", r);
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& r :
         conversations::load_active_messages_window(pool_, "ses_1", std::nullopt, 100)) {
      out.push_back(r.content.value_or("") + (r.message_type ? "#" + *r.message_type : ""));
    }
    return out;
  }
};

TEST_F(TurnOutcomesTest, MarksAreStoredAsAssistantMessages) {
  outcomes::append_mark(pool_, "ses_1", "main", outcomes::kStopped, "partial", "why");
  const auto rows = conversations::load_active_messages_window(pool_, "ses_1", std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "message");
  EXPECT_EQ(rows[0].role, "assistant");
  EXPECT_EQ(rows[0].content, "partial");
  EXPECT_EQ(rows[0].reasoning_content, "why");
  EXPECT_EQ(rows[0].message_type, "stopped");
}

TEST_F(TurnOutcomesTest, OnlyAFailedOrStoppedNewestTurnIsTakenBack) {
  struct Case {
    std::string name;
    std::optional<std::string> last_type;  // the newest turn's closing row; none: no reply
    bool taken_back;
  };
  const std::vector<Case> cases = {
      {"failed", std::string(outcomes::kFailed), true},
      {"stopped", std::string(outcomes::kStopped), true},
      {"completed", std::nullopt, false},
      {"interrupted", std::string("interrupted"), false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM conversation_messages");
    row("message", "user", "first");
    row("message", "assistant", "answer");
    row("message", "user", "second");
    row("tool_use", "", "");
    row("message", "assistant", "closing", c.last_type);
    const auto removed = outcomes::take_back_unfinished_turn(pool_, "ses_1");
    if (c.taken_back) {
      EXPECT_EQ(removed, 3) << c.name;
      EXPECT_EQ(contents(), (std::vector<std::string>{"first", "answer"})) << c.name;
    } else {
      EXPECT_EQ(removed, 0) << c.name;
      EXPECT_EQ(contents().size(), 5u) << c.name;
    }
  }
}

TEST_F(TurnOutcomesTest, AFailureAnsweredLaterIsNotTakenBack) {
  row("message", "user", "q");
  row("message", "assistant", "boom", std::string(outcomes::kFailed));
  row("message", "user", "q");
  EXPECT_EQ(outcomes::take_back_unfinished_turn(pool_, "ses_1"), 0);
  EXPECT_EQ(outcomes::take_back_unfinished_turn(pool_, "ghost"), 0);
}

}  // namespace
}  // namespace nolva::db
