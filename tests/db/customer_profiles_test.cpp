#include "db/customer_profiles.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "business_fixture.hpp"
#include "db/store_error.hpp"

namespace nolva::db::customer_profiles {
namespace {

class CustomerProfilesTest : public testing_support::BusinessDbTest {
 protected:
  CustomerProfilesTest() : store_(pool_) {}
  std::string facts(const std::string& id) {
    return text("SELECT facts FROM customer_profiles WHERE id = ?1", id).value_or("?");
  }
  std::string updated(const std::string& id) {
    return text("SELECT updated_at FROM customer_profiles WHERE id = ?1", id).value_or("?");
  }
  std::string kind_error(const std::string& kind) {
    try {
      normalize_note_kind(kind);
    } catch (const StoreError& e) {
      return e.what();
    }
    return "";
  }
  CustomerProfileStore store_;
};

TEST_F(CustomerProfilesTest, NoteKindsNormalise) {
  EXPECT_EQ(normalize_note_kind(" playbook\t"), "playbook");
  EXPECT_EQ(normalize_note_kind(""), "note");
  EXPECT_EQ(normalize_note_kind("   "), "note");
  EXPECT_EQ(normalize_note_kind("note"), "note");
  EXPECT_EQ(kind_error("Note"), "unknown note kind 'Note', allowed: note | playbook");
  EXPECT_EQ(kind_error(" x "), "unknown note kind 'x', allowed: note | playbook");
}

TEST_F(CustomerProfilesTest, FindsByPartnerThenConversationWithinTheIdentity) {
  const auto p = store_.get_or_create("me", "", "conv-1", "Ann");
  EXPECT_TRUE(p.id.starts_with("cp_"));
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(store_.find_profile("me", "", "conv-1")->id, p.id);
  EXPECT_FALSE(store_.find_profile("someone", "", "conv-1"));
  EXPECT_FALSE(store_.find_profile("me", "", ""));
  // Found by conversation: adopts the caller's partner id, keeps name and conversation.
  const auto again = store_.get_or_create("me", "agent-9", "conv-1", "Other");
  EXPECT_EQ(again.id, p.id);
  EXPECT_EQ(again.partner_agent_id, "agent-9");
  EXPECT_EQ(again.partner_name, "Ann");
  EXPECT_EQ(store_.find_profile("me", "agent-9", "")->id, p.id);
  // One that has a partner keeps it.
  EXPECT_EQ(store_.get_or_create("me", "agent-7", "conv-1", "").partner_agent_id, "agent-9");
}

TEST_F(CustomerProfilesTest, WithoutKeysEveryCallCreates) {
  const auto a = store_.get_or_create("me", "", "", "");
  const auto b = store_.get_or_create("me", "", "", "");
  EXPECT_NE(a.id, b.id);
}

TEST_F(CustomerProfilesTest, ConcurrentCallsForOneCounterpartMakeOneProfile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { store_.get_or_create("me", "agent-1", "c", "n"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_profiles"), 1);
}

TEST_F(CustomerProfilesTest, FactsAreReplacedMovedAndRemovedByExactPrefix) {
  const auto p = store_.get_or_create("me", "a", "c", "n");
  exec("UPDATE customer_profiles SET facts = ?1, updated_at = 'before' WHERE id = ?2",
       "a：1\r\n\nb：2\n", p.id);
  store_.set_fact(p.id, "a", "3");
  EXPECT_EQ(facts(p.id), "b：2\na：3");
  EXPECT_NE(updated(p.id), "before");
  exec("UPDATE customer_profiles SET updated_at = 'before' WHERE id = ?1", p.id);
  EXPECT_FALSE(store_.remove_fact(p.id, "c"));
  EXPECT_EQ(updated(p.id), "before");
  EXPECT_TRUE(store_.remove_fact(p.id, "a"));
  EXPECT_EQ(facts(p.id), "b：2");
  exec("UPDATE customer_profiles SET facts = ?1 WHERE id = ?2", "ab：1\n a：2\na：3", p.id);
  EXPECT_TRUE(store_.remove_fact(p.id, "a"));
  EXPECT_EQ(facts(p.id), "ab：1\n a：2");
  EXPECT_THROW(store_.set_fact("cp_missing", "a", "1"), StoreError);
  EXPECT_THROW(store_.remove_fact("cp_missing", "a"), StoreError);
}

TEST_F(CustomerProfilesTest, PlaybookKeepsSixHundredCharacters) {
  const auto p = store_.get_or_create("me", "a", "c", "n");
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "策";
  store_.update_playbook(p.id, long_text);
  EXPECT_EQ(text("SELECT playbook FROM customer_profiles WHERE id = ?1", p.id)->size(), 600u * 3);
  EXPECT_NO_THROW(store_.update_playbook("cp_missing", "x"));
}

TEST_F(CustomerProfilesTest, NotesListByKindAndUpdateOnlyWithinTheirProfile) {
  const auto p = store_.get_or_create("me", "a", "c", "n");
  const auto other = store_.get_or_create("me", "b", "d", "m");
  const auto note = store_.add_note(p.id, "agent", "hello", "t1", "");
  const auto play = store_.add_note(p.id, "human", "be brief", "", "playbook");
  exec("UPDATE customer_notes SET created_at = '2000' WHERE id = ?1", note.id);
  EXPECT_TRUE(note.id.starts_with("cn_"));
  EXPECT_EQ(note.kind, "note");
  EXPECT_FALSE(note.updated_at);
  EXPECT_EQ(store_.list_notes(p.id, std::nullopt, 10).size(), 2u);
  EXPECT_EQ(store_.list_notes(p.id, std::nullopt, 10)[0].id, play.id);  // newest first
  const auto plain = store_.list_notes(p.id, std::string(""), 10);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].id, note.id);
  EXPECT_THROW(store_.list_notes(p.id, std::string("bogus"), 10), StoreError);
  EXPECT_THROW(store_.add_note(p.id, "agent", "x", "", "bogus"), StoreError);
  EXPECT_THROW(store_.add_note("cp_missing", "agent", "x", "", "note"), DbError);

  EXPECT_FALSE(store_.update_note(other.id, note.id, "hijack", ""));
  EXPECT_FALSE(store_.delete_note(other.id, note.id));
  const auto updated_note = store_.update_note(p.id, note.id, "hello again", "t2");
  ASSERT_TRUE(updated_note);
  EXPECT_EQ(updated_note->content, "hello again");
  EXPECT_EQ(updated_note->kind, "note");
  EXPECT_EQ(updated_note->author, "agent");
  EXPECT_TRUE(updated_note->updated_at);
  // A profile with notes cannot be deleted (no cascade).
  EXPECT_THROW(exec("DELETE FROM customer_profiles WHERE id = ?1", p.id), DbError);
  EXPECT_TRUE(store_.delete_note(p.id, note.id));
  EXPECT_FALSE(store_.delete_note(p.id, note.id));
}

CustomerNote make_note(std::string id, std::string kind, std::string content, std::string tags = "",
                       std::string author = "agent") {
  return {std::move(id),
          "cp",
          std::move(author),
          std::move(content),
          std::move(tags),
          std::move(kind),
          "2025-01-01T00:00:00+00:00",
          std::nullopt};
}

TEST(CustomerProfileRendering, PromptSections) {
  CustomerProfile empty;
  EXPECT_EQ(format_for_prompt(empty, {}), "");
  CustomerProfile p;
  p.facts = "a：1\n\nb：2";
  p.playbook = "legacy";
  std::vector<CustomerNote> notes;
  for (int i = 0; i < 10; ++i)
    notes.push_back(make_note("p" + std::to_string(i), "playbook", "pb" + std::to_string(i),
                              i == 0 ? "x" : ""));
  for (int i = 0; i < 5; ++i)
    notes.push_back(make_note("n" + std::to_string(i), "note", "note" + std::to_string(i)));
  EXPECT_EQ(format_for_prompt(p, notes),
            "[应对策略]\n• legacy\n• pb0 [x]\n• pb1\n• pb2\n• pb3\n• pb4\n• pb5\n• pb6\n• pb7\n"
            "[画像] a：1 | b：2\n"
            "[备注] note0 | note1 | note2");
}

TEST(CustomerProfileRendering, FullProfileOfAnEmptyProfileHasSevenLines) {
  EXPECT_EQ(format_full_profile({}, {}),
            "客户: (未知)\n\n--- 画像特征 ---\n(无)\n\n--- 备注记录 ---\n(无)");
}

TEST(CustomerProfileRendering, FullProfileMarksHumanNotes) {
  CustomerProfile p;
  p.partner_name = "Ann";
  p.facts = "a：1";
  p.playbook = "old";
  const std::vector<CustomerNote> notes = {make_note("cn_1", "note", "hi", "vip", "human"),
                                           make_note("cn_2", "playbook", "calm", "", "agent")};
  EXPECT_EQ(format_full_profile(p, notes),
            "客户: Ann\n\n--- 画像特征 ---\na：1\n\n--- 应对策略 ---\n• [legacy] old\n"
            "• [cn_2] calm  (2025-01-01T00:00:00+00:00)\n\n--- 备注记录 ---\n"
            "• [cn_1] hi [vip] [人工]  (2025-01-01T00:00:00+00:00)");
}

}  // namespace
}  // namespace nolva::db::customer_profiles
