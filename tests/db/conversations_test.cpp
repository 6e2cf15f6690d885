#include "db/conversations.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>
#include <thread>

#include "log/logging.hpp"
#include "error/app_error.hpp"
#include "testing/temp_dir.hpp"
#include "util/time.hpp"

namespace nolva::db::conversations {
namespace {

class ConversationsTest : public ::testing::Test {
 protected:
  ConversationsTest() : pool_(DbPool::open((dir_ / "nolvaai.db").string(), PoolScope::Business)) {}

  void chat(const std::string& id, const std::string& identity = "me") {
    upsert_conversation(pool_, id, "ai_chat", 1, "{}", identity, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
  }
  std::optional<int64_t> say(const std::string& id, const std::string& text,
                             const std::string& role = "user",
                             std::optional<std::string> dedupe = std::nullopt) {
    NewMessageRecord m;
    m.kind = "message";
    m.role = role;
    m.content = text;
    m.dedupe_key = std::move(dedupe);
    return append_message(pool_, id, m);
  }
  std::vector<int64_t> seqs(const std::vector<MessageRecord>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
  }
  int64_t scalar(const std::string& sql) {
    return pool_.get()->query_scalar<int64_t>(sql).value_or(-1);
  }

  testing::TempDir dir_;
  DbPool pool_;
};

TEST_F(ConversationsTest, AppendsNumberRowsAndStampTheConversation) {
  chat("c");
  NewMessageRecord m;
  m.kind = "message";
  m.content = "hi";
  EXPECT_EQ(append_message(pool_, "c", m), 1);
  EXPECT_EQ(append_message(pool_, "c", m), 2);
  m.created_at = 1000;  // earlier than "now": still taken as given
  EXPECT_EQ(append_message(pool_, "c", m), 3);
  const auto conv = get_conversation(pool_, "c");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->last_seq, 3);
  EXPECT_EQ(conv->updated_at, 1000);
  EXPECT_EQ(load_active_messages(pool_, "c").back().created_at, 1000);
}

TEST_F(ConversationsTest, AppendToMissingConversationFailsWithoutWriting) {
  try {
    say("ghost", "x");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
    EXPECT_EQ(e.text(),
              "append_message: conversation 'ghost' not found (caller must upsert_conversation "
              "first)");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_messages"), 0);
}

TEST_F(ConversationsTest, DuplicateDedupeKeyConsumesANumberButStoresNothing) {
  chat("a");
  chat("b");
  EXPECT_EQ(say("a", "x", "user", "k"), 1);
  EXPECT_EQ(say("a", "x", "user", "k"), std::nullopt);
  EXPECT_EQ(say("a", "y"), 3);
  EXPECT_EQ(say("b", "x", "user", "k"), 1);  // keys are per conversation
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_messages WHERE conversation_id = 'a'"), 2);
  EXPECT_TRUE(message_exists_by_dedupe_global(pool_, "k"));
  EXPECT_FALSE(message_exists_by_dedupe_global(pool_, "other"));
}

TEST_F(ConversationsTest, ParallelAppendsGetDistinctIncreasingNumbers) {
  chat("c");
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(*say("c", "m"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(get_conversation(pool_, "c")->last_seq, kThreads * kEach);
}

TEST_F(ConversationsTest, ToolRowsCarryCompactJsonInKeyOrder) {
  chat("c");
  const auto args = boost::json::parse(R"({"z":1,"a":{"q":[true,null]}})");
  const auto use = append_tool_use_with_task(pool_, "c", "call_1", "search", args, "d1");
  ASSERT_EQ(use, 1);
  EXPECT_EQ(append_tool_result_with_task(pool_, "c", "call_1", "out", std::nullopt, std::nullopt,
                                         use, std::nullopt),
            2);
  EXPECT_EQ(append_tool_result_with_task(pool_, "c", "call_1", "out", 0, "boom", use, "d1"), 3);
  const auto rows = load_active_messages(pool_, "c");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, "tool_use");
  EXPECT_EQ(rows[0].role, "assistant");
  EXPECT_EQ(rows[0].tool_use_json,
            R"({"call_id":"call_1","name":"search","arguments":{"z":1,"a":{"q":[true,null]}}})");
  EXPECT_EQ(rows[0].dispatch_id, "d1");
  EXPECT_EQ(rows[1].role, "tool");
  EXPECT_EQ(rows[1].parent_seq, 1);
  EXPECT_EQ(rows[1].tool_result_json,
            R"({"call_id":"call_1","output":"out","error":null,"duration_ms":null})");
  EXPECT_EQ(rows[2].tool_result_json,
            R"({"call_id":"call_1","output":"out","error":"boom","duration_ms":0})");
}

TEST_F(ConversationsTest, UpsertOnExistingRowOnlyTouchesAndFillsPrimaryAgent) {
  upsert_conversation(pool_, "c", "ai_chat", 2, R"({"v":2})", "me", std::nullopt, "peer", "Peer",
                      "Title");
  upsert_conversation(pool_, "c", "other", 9, "{}", "you", "agent1", "p2", "P2", "New");
  upsert_conversation(pool_, "c", "other", 9, "{}", "you", "agent2", "p2", "P2", "New");
  const auto r = get_conversation(pool_, "c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind_id, "ai_chat");
  EXPECT_EQ(r->kind_version, 2);
  EXPECT_EQ(r->identity_id, "me");
  EXPECT_EQ(r->title, "Title");
  EXPECT_EQ(r->peer_name, "Peer");
  EXPECT_EQ(r->primary_agent_id, "agent1");
  EXPECT_EQ(r->status, "active");
  EXPECT_TRUE(r->auto_reply);
}

TEST_F(ConversationsTest, ChatUpsertFreezesKnownKindsAndFallsBackForUnknownOnes) {
  set_kind_resolver([](std::string_view kind,
                       const boost::json::value*) -> std::optional<FrozenConversationConfig> {
    if (kind == "ai_chat") return FrozenConversationConfig{3, R"({"kind_id":"ai_chat"})"};
    return std::nullopt;
  });
  logging::LogCapture cap;
  upsert_chat_conversation_with_kind(pool_, "a", "me", "t");
  EXPECT_FALSE(cap.contains("ConversationKind preset not found"));
  upsert_chat_conversation_with_kind(pool_, "b", "me", "t", "mystery");
  EXPECT_TRUE(cap.contains("ConversationKind preset not found in registry; freezing empty config",
                           "db::conversations"));
  set_kind_resolver(nullptr);
  EXPECT_EQ(get_conversation(pool_, "a")->kind_version, 3);
  EXPECT_EQ(load_effective_config(pool_, "a")->at("kind_id").as_string(), "ai_chat");
  const auto b = get_conversation(pool_, "b");
  EXPECT_EQ(b->kind_id, "mystery");
  EXPECT_EQ(b->kind_version, 1);
  EXPECT_EQ(b->config_json, "{}");
  pool_.get()->execute(
      "UPDATE conversations SET config_json = 'not json' WHERE conversation_id = 'b'");
  EXPECT_EQ(load_effective_config(pool_, "b"), std::nullopt);
  EXPECT_EQ(load_effective_config(pool_, "missing"), std::nullopt);
}

TEST_F(ConversationsTest, InboundPeerMetadataKeepsKnownPeerAndCountsUnread) {
  upsert_p2p_inbound_metadata_kind(pool_, "c", "customer_service", "me", "peer1", "Alice", "hello",
                                   true);
  auto r = get_conversation(pool_, "c");
  EXPECT_EQ(r->title, "Alice");
  EXPECT_EQ(r->unread_count, 1);
  EXPECT_TRUE(r->needs_reply);
  pool_.get()->execute("UPDATE conversations SET needs_reply = 0");
  upsert_p2p_inbound_metadata_kind(pool_, "c", "customer_service", "me", "", "", "again", false);
  r = get_conversation(pool_, "c");
  EXPECT_EQ(r->peer_agent_id, "peer1");
  EXPECT_EQ(r->peer_name, "Alice");
  EXPECT_EQ(r->unread_count, 1);
  EXPECT_TRUE(r->needs_reply);
  EXPECT_EQ(r->last_message, "again");
  upsert_p2p_inbound_metadata_kind(pool_, "c", "customer_service", "me", "peer2", "Bob", "3", true);
  r = get_conversation(pool_, "c");
  EXPECT_EQ(r->peer_name, "Bob");
  EXPECT_EQ(r->unread_count, 2);
  EXPECT_EQ(r->title, "Alice");
}

TEST_F(ConversationsTest, AutoReplyDefaultsOnAndCreatesAPlaceholder) {
  EXPECT_TRUE(get_auto_reply(pool_, "c"));
  EXPECT_EQ(set_auto_reply(pool_, "c", false), 1);
  EXPECT_FALSE(get_auto_reply(pool_, "c"));
  const auto r = get_conversation(pool_, "c");
  EXPECT_EQ(r->kind_id, "customer_service");
  EXPECT_EQ(r->identity_id, "");
  EXPECT_EQ(r->config_json, "{}");
  EXPECT_EQ(set_auto_reply(pool_, "c", true), 1);
  EXPECT_TRUE(get_auto_reply(pool_, "c"));
}

TEST_F(ConversationsTest, UnreadAndReadMarks) {
  EXPECT_EQ(get_unread(pool_, "none"), 0);
  upsert_p2p_inbound_metadata_kind(pool_, "c", "customer_service", "me", "p", "P", "x", true);
  for (int i = 0; i < 3; ++i) {
    NewMessageRecord m;
    m.kind = "message";
    m.role = "peer";
    m.is_read = false;
    append_message(pool_, "c", m);
  }
  EXPECT_EQ(mark_conversation_read(pool_, "c"), 3);
  EXPECT_EQ(get_unread(pool_, "c"), 0);
}

TEST_F(ConversationsTest, PreviewTruncation) {
  const std::string sixty_cn = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "字";
    return s;
  }();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  word \n", "word"},
      {"   ", std::nullopt},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(60, 'a') + "…"},
      {sixty_cn + "尾", sixty_cn + "…"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(truncate_preview(in), out) << in;
}

TEST_F(ConversationsTest, LastPreviewSkipsBlankAndNonMessageRows) {
  chat("c");
  say("c", "the real one");
  say("c", "   ");
  append_tool_use_with_task(pool_, "c", "x", "t", boost::json::object{}, std::nullopt);
  EXPECT_EQ(last_preview(pool_, "c"), "the real one");
  EXPECT_EQ(last_preview(pool_, "none"), std::nullopt);
}

TEST_F(ConversationsTest, AiChatTestFollowsTheRowOrTheSessionPrefix) {
  chat("ses_stored_chat");
  pool_.get()->execute("UPDATE conversations SET kind_id = 'customer_service'");
  chat("plain");
  auto c = pool_.get();
  EXPECT_FALSE(is_ai_chat_conversation(*c, "ses_stored_chat"));
  EXPECT_TRUE(is_ai_chat_conversation(*c, "plain"));
  EXPECT_TRUE(is_ai_chat_conversation(*c, "ses_new"));
  EXPECT_FALSE(is_ai_chat_conversation(*c, "other_new"));
}

TEST_F(ConversationsTest, ListsAndProjectLookups) {
  chat("old", "me");
  chat("new", "me");
  chat("theirs", "you");
  pool_.get()->exec(
      "UPDATE conversations SET updated_at = 1 WHERE conversation_id = 'old';"
      "INSERT INTO projects (id, identity_id, name, created_at, updated_at) "
      "VALUES ('p','me','P',1,1);"
      "UPDATE conversations SET project_id = 'p' WHERE conversation_id IN ('old','new');");
  const auto chats = list_ai_chats(pool_, "me", 10, 0);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].conversation_id, "new");
  EXPECT_EQ(list_ai_chats(pool_, "me", 1, 1)[0].conversation_id, "old");
  EXPECT_EQ(get_conversation_project_id(pool_, "old"), "p");
  EXPECT_EQ(get_conversation_project_id(pool_, "theirs"), std::nullopt);
  auto ids = list_conversation_ids_by_project(pool_, "p");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"}));
  delete_conversation(pool_, "old");
  EXPECT_EQ(get_conversation(pool_, "old"), std::nullopt);
}

TEST_F(ConversationsTest, AFailingReadIsAnErrorNotAMissingConversation) {
  chat("c");
  pool_.get()->execute("ALTER TABLE conversations RENAME TO conversations_gone");
  const std::function<void()> lookups[] = {
      [&] { (void)get_conversation(pool_, "c"); },
      [&] { (void)get_conversation_project_id(pool_, "c"); },
      [&] { (void)list_conversation_ids_by_project(pool_, "p"); },
      [&] { (void)load_effective_config(pool_, "c"); },
  };
  for (const auto& lookup : lookups) {
    try {
      lookup();
      ADD_FAILURE() << "a failing read answered as if the row were missing";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Database);
      EXPECT_EQ(e.http_status(), 500);
    }
  }
}

// --- history, compaction, maintenance ---

TEST_F(ConversationsTest, CompactionHidesCoveredMessagesAndAddsASummary) {
  chat("c");
  for (int i = 1; i <= 5; ++i) say("c", "m" + std::to_string(i));
  EXPECT_EQ(write_compaction_result(pool_, "c", 1, 3, "summary of 1-3"), 6);
  const auto conv = get_conversation(pool_, "c");
  EXPECT_EQ(conv->last_seq, 6);
  EXPECT_EQ(conv->last_compacted_seq, 3);
  const auto active = load_active_messages(pool_, "c");
  EXPECT_EQ(seqs(active), (std::vector<int64_t>{4, 5, 6}));
  EXPECT_EQ(active.back().kind, "summary");
  EXPECT_EQ(active.back().summary_from_seq, 1);
  EXPECT_EQ(active.back().summary_to_seq, 3);
  EXPECT_EQ(seqs(load_messages_in_range(pool_, "c", 1, 5)), (std::vector<int64_t>{1, 2, 3, 4, 5}));

  EXPECT_EQ(seqs(load_active_messages_window(pool_, "c", std::nullopt, 2)),
            (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(seqs(load_active_messages_window(pool_, "c", 5, 2)), (std::vector<int64_t>{4}));
  EXPECT_FALSE(has_messages_before(pool_, "c", 4));
  EXPECT_TRUE(has_messages_before(pool_, "c", 5));
  EXPECT_EQ(seqs(load_recent_messages_for_slot(pool_, "c", 3)), (std::vector<int64_t>{3, 4, 5}));
}

TEST_F(ConversationsTest, ToolRowsInACompactedRangeStayActive) {
  chat("c");
  say("c", "q");
  const auto use = append_tool_use_with_task(pool_, "c", "1", "t", nullptr, std::nullopt);
  append_tool_result_with_task(pool_, "c", "1", "o", 5, std::nullopt, use, std::nullopt);
  say("c", "a", "assistant");
  write_compaction_result(pool_, "c", 1, 4, "s");
  EXPECT_EQ(seqs(load_active_messages(pool_, "c")), (std::vector<int64_t>{2, 3, 5}));
}

TEST_F(ConversationsTest, CompactionOfAMissingConversationChangesNothing) {
  chat("c");
  say("c", "x");
  try {
    write_compaction_result(pool_, "nope", 1, 1, "s");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Database);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_messages"), 1);
  EXPECT_EQ(scalar("SELECT SUM(is_compacted) FROM conversation_messages"), 0);
}

TEST_F(ConversationsTest, CompactionIsAtomicWhenItsInsertFails) {
  chat("c");
  say("c", "x");
  say("c", "y");
  // A row already holding the next number makes the summary insert fail
  // after the counter update and before the marks.
  pool_.get()->execute(
      "INSERT INTO conversation_messages (conversation_id, seq, kind, created_at) "
      "VALUES ('c', 3, 'message', 1)");
  EXPECT_THROW(write_compaction_result(pool_, "c", 1, 2, "s"), AppError);
  const auto conv = get_conversation(pool_, "c");
  EXPECT_EQ(conv->last_seq, 2);
  EXPECT_EQ(conv->last_compacted_seq, 0);
  EXPECT_EQ(scalar("SELECT SUM(is_compacted) FROM conversation_messages"), 0);
}

TEST_F(ConversationsTest, CountersIgnoreToolSummaryAndEarlierRows) {
  chat("c");
  const std::string cn = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "字";
    return s;
  }();
  NewMessageRecord m;
  m.kind = "message";
  m.content = std::string(300, 'a');
  m.token_count = 7;
  append_message(pool_, "c", m);  // 1
  m.content = cn;
  append_message(pool_, "c", m);  // 2
  m.content = "abcd";
  append_message(pool_, "c", m);                                           // 3
  append_message(pool_, "c", m);                                           // 4
  append_tool_use_with_task(pool_, "c", "1", "t", nullptr, std::nullopt);  // 5
  EXPECT_EQ(count_uncompacted_messages(pool_, "c", 0), 4);
  EXPECT_EQ(sum_uncompacted_tokens(pool_, "c", 0), 28);
  EXPECT_EQ(estimate_uncompacted_tokens(pool_, "c", 0), 100 + 100 + 1 + 1);
  EXPECT_EQ(estimate_uncompacted_tokens(pool_, "c", 2), 2);
  EXPECT_EQ(estimate_uncompacted_tokens(pool_, "c", 1), 102);
  write_compaction_result(pool_, "c", 1, 3, "summary text that counts nothing");
  EXPECT_EQ(count_uncompacted_messages(pool_, "c", 0), 1);
  EXPECT_EQ(sum_uncompacted_tokens(pool_, "c", 3), 7);
  EXPECT_EQ(estimate_uncompacted_tokens(pool_, "c", 4), 0);
}

TEST_F(ConversationsTest, ActiveConversationsSinceCountsMessageRowsOnce) {
  chat("a");
  chat("b");
  chat("other", "you");
  NewMessageRecord m;
  m.kind = "message";
  m.created_at = 100;
  append_message(pool_, "a", m);
  append_message(pool_, "a", m);
  append_message(pool_, "other", m);
  append_tool_use_with_task(pool_, "b", "1", "t", nullptr, std::nullopt);  // now, but a tool row
  EXPECT_EQ(count_active_conversations_since(pool_, "me", 99), 1);
  EXPECT_EQ(count_active_conversations_since(pool_, "me", 100), 0);
}

TEST_F(ConversationsTest, ListForCompactionTakesActiveRowsNewestFirst) {
  chat("a");
  chat("b");
  chat("closed");
  pool_.get()->exec(
      "UPDATE conversations SET updated_at = 1 WHERE conversation_id = 'a';"
      "UPDATE conversations SET status = 'closed' WHERE conversation_id = 'closed';");
  const auto rows = list_active_for_compaction(pool_, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].conversation_id, "b");
  EXPECT_EQ(list_active_for_compaction(pool_, 1).size(), 1u);
}

TEST_F(ConversationsTest, OldChatsAreCountedAndDeletedByAge) {
  const int64_t now = util::now_ms();
  const int64_t day = 86'400'000;
  chat("old");
  chat("young");
  upsert_p2p_inbound_metadata_kind(pool_, "cs", "customer_service", "me", "p", "P", "x", false);
  say("old", "x");
  auto c = pool_.get();
  c->execute("UPDATE conversations SET updated_at = ?1 WHERE conversation_id IN ('old', 'cs')",
             now - 31 * day);
  c->execute("UPDATE conversations SET updated_at = ?1 WHERE conversation_id = 'young'",
             now - 29 * day);
  EXPECT_EQ(count_chats_older_than_days(pool_, 30), 1);
  EXPECT_EQ(delete_chats_older_than_days(pool_, 30), 1);
  EXPECT_EQ(get_conversation(pool_, "old"), std::nullopt);
  EXPECT_EQ(c->query_scalar<int64_t>("SELECT COUNT(*) FROM conversation_messages"), 0);
  EXPECT_TRUE(get_conversation(pool_, "cs"));
  EXPECT_EQ(count_chats_older_than_days(pool_, INT64_MAX), 0);
  EXPECT_EQ(count_chats_older_than_days(pool_, -1), 1);  // cutoff in the future
}

TEST_F(ConversationsTest, TitleRepairAndEmptyChatCleanup) {
  const std::string thirty(30, 'x');
  chat("long");
  say("long", "ignored system", "system");
  say("long", thirty + "y");
  chat("exact");
  say("exact", thirty);
  chat("titled");
  update_conversation_title(pool_, "titled", "Keep me");
  say("titled", "first");
  chat("no_user");
  say("no_user", "only assistant", "assistant");
  chat("tools_only");
  append_tool_use_with_task(pool_, "tools_only", "1", "t", nullptr, std::nullopt);
  fix_chat_titles(pool_);
  EXPECT_EQ(get_conversation(pool_, "long")->title, thirty + "…");
  EXPECT_EQ(get_conversation(pool_, "exact")->title, thirty);
  EXPECT_EQ(get_conversation(pool_, "titled")->title, "Keep me");
  EXPECT_EQ(get_conversation(pool_, "no_user")->title, std::nullopt);
  EXPECT_EQ(get_conversation(pool_, "tools_only"), std::nullopt);
}

TEST_F(ConversationsTest, AttachmentNotesMatchTheHashLiterally) {
  chat("c");
  say("c", "attached file AbC123 here", "system");
  say("c", "user mentions abc123 too", "user");
  say("c", "other system note", "system");
  say("c", "note about xzy", "system");
  // Wildcards in caller text are plain characters, and nothing is not "everything".
  for (const char* wild : {"%", "_", "x_y", ""}) {
    EXPECT_EQ(delete_attachment_message_by_hash(pool_, "c", wild), 0) << wild;
  }
  EXPECT_EQ(delete_attachment_message_by_hash(pool_, "c", "abc123"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_messages"), 3);
  say("c", "odd hash 50%_off", "system");
  EXPECT_EQ(delete_attachment_message_by_hash(pool_, "c", "50%_off"), 1);
}

TEST_F(ConversationsTest, DatabaseFailuresBecomeDatabaseErrors) {
  chat("c");
  pool_.get()->exec("DROP TABLE conversation_messages");
  try {
    count_uncompacted_messages(pool_, "c", 0);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Database);
    EXPECT_EQ(e.text().rfind("Database error: no such table", 0), 0u) << e.text();
  }
  EXPECT_EQ(last_preview(pool_, "c"), std::nullopt);  // folded into the default
}

}  // namespace
}  // namespace nolva::db::conversations
