#include "db/projects.hpp"

#include <gtest/gtest.h>

#include "business_fixture.hpp"
#include "db/id.hpp"
#include "db/tasks.hpp"

namespace nolva::db::projects {
namespace {

class ProjectsTest : public testing_support::BusinessDbTest {
 protected:
  ProjectsTest() : lease_(pool_.get()), conn_(lease_.conn()) {}

  std::string task_in(const std::string& conversation_id) {
    return tasks::create_task(conn_, {"goal", "agent", conversation_id}).id;
  }
  ProjectNote note(const std::string& project, const std::string& text, bool pinned,
                   const std::string& kind = "knowledge") {
    auto n = create_project_note(conn_, project, kind, text, std::nullopt, "user");
    if (pinned) update_project_note(conn_, n.id, {.pinned = true});
    return n;
  }
  std::vector<std::string> texts(const std::vector<ProjectNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.text_md);
    return out;
  }

  PooledConnection lease_;
  Connection& conn_;
};

TEST_F(ProjectsTest, SortKeysContinueFromTheIdentitysHighest) {
  EXPECT_EQ(create_project_with_root(conn_, "me", "a", std::nullopt, std::nullopt).sort_key, 1);
  auto b = create_project_with_root(conn_, "me", "b", "📁", "/tmp/b");
  update_project(conn_, b.id, {.sort_key = 5});
  EXPECT_EQ(create_project_with_root(conn_, "me", "c", std::nullopt, std::nullopt).sort_key, 6);
  EXPECT_EQ(create_project_with_root(conn_, "other", "x", std::nullopt, std::nullopt).sort_key, 1);
  const auto stored = get_project(conn_, b.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->icon, "📁");
  EXPECT_EQ(stored->root_path, "/tmp/b");
  EXPECT_TRUE(b.id.starts_with("prj_"));
}

TEST_F(ProjectsTest, ListingHidesArchivedAndOrdersBySortKeyThenCreation) {
  auto a = create_project_with_root(conn_, "me", "a", std::nullopt, std::nullopt);
  auto b = create_project_with_root(conn_, "me", "b", std::nullopt, std::nullopt);
  auto c = create_project_with_root(conn_, "me", "c", std::nullopt, std::nullopt);
  exec("UPDATE projects SET sort_key = 1, created_at = 50 WHERE id = ?1", b.id);
  exec("UPDATE projects SET created_at = 60 WHERE id = ?1", a.id);
  update_project(conn_, c.id, {.status = "archived"});
  auto names = [](const std::vector<Project>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(list_projects(conn_, "me", false)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(names(list_projects(conn_, "me", true)), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(ProjectsTest, EmptyPatchTouchesOnlyUpdatedAtAndCannotClearIcon) {
  auto p = create_project_with_root(conn_, "me", "a", "star", std::nullopt);
  exec("UPDATE projects SET updated_at = 1 WHERE id = ?1", p.id);
  update_project(conn_, p.id, {});
  const auto after = get_project(conn_, p.id);
  ASSERT_TRUE(after);
  EXPECT_GT(after->updated_at, 1);
  EXPECT_EQ(after->icon, "star");
  EXPECT_EQ(after->name, "a");
  EXPECT_NO_THROW(update_project(conn_, "prj_missing", {.name = "x"}));
}

TEST_F(ProjectsTest, MovingAConversationMovesTheTasksStartedInIt) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  conversation("c1");
  conversation("c2");
  const auto t1 = task_in("c1");
  const auto t2 = task_in("c2");
  set_conversation_project(conn_, "c1", p.id);
  EXPECT_EQ(project_of_conversation(conn_, "c1")->id, p.id);
  EXPECT_EQ(tasks::get_task(conn_, t1)->project_id, p.id);
  EXPECT_EQ(tasks::get_task(conn_, t2)->project_id, std::nullopt);
  EXPECT_EQ(count_project_children(conn_, p.id).conversations, 1);
  EXPECT_EQ(count_project_children(conn_, p.id).tasks, 1);
  set_conversation_project(conn_, "c1", std::nullopt);
  EXPECT_FALSE(project_of_conversation(conn_, "c1"));
  EXPECT_EQ(tasks::get_task(conn_, t1)->project_id, std::nullopt);
}

TEST_F(ProjectsTest, MovingIntoAMissingProjectFailsAndChangesNothing) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  conversation("c1", p.id);
  const auto t = task_in("c1");
  EXPECT_THROW(set_conversation_project(conn_, "c1", std::string("prj_nope")), DbError);
  EXPECT_EQ(project_of_conversation(conn_, "c1")->id, p.id);
  EXPECT_EQ(tasks::get_task(conn_, t)->project_id, p.id);
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_THROW(create_project_note(conn_, "prj_nope", "knowledge", "x", std::nullopt, std::nullopt),
               DbError);
}

TEST_F(ProjectsTest, DeletingAProjectKeepsItsConversationsAndTasksUngrouped) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  conversation("c1", p.id);
  const auto t = task_in("c1");
  note(p.id, "n", false);
  delete_project(conn_, p.id);
  EXPECT_FALSE(get_project(conn_, p.id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM project_notes"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations WHERE project_id IS NULL"), 1);
  EXPECT_EQ(tasks::get_task(conn_, t)->project_id, std::nullopt);
}

TEST_F(ProjectsTest, NewIdsAreDrawnAgainWhenTheyCollide) {
  // Take every even id of today: without a fresh draw on conflict, twenty
  // creations would all but surely hit one.
  const std::string today = generate_id("prj").substr(0, 10);
  auto st = conn_.prepare(
      "INSERT INTO projects (id, identity_id, name, status, sort_key, created_at, updated_at) "
      "VALUES (?1, 'filler', 'f', 'active', 0, 0, 0)");
  Transaction tx(conn_);
  for (int i = 0; i < 0x10000; i += 2) {
    st.reset();
    st.bind_all(fmt::format("{}{:04x}", today, i));
    st.run();
  }
  tx.commit();
  for (int i = 0; i < 20; ++i) {
    const auto p = create_project_with_root(conn_, "me", "late", std::nullopt, std::nullopt);
    EXPECT_EQ(get_project(conn_, p.id)->identity_id, "me");
  }
}

struct InjectionCase {
  const char* name;
  std::vector<std::pair<std::size_t, bool>> notes;  // (bytes, pinned), newest first
  std::vector<std::size_t> expected;                // sizes of the taken notes
};

class InjectionTest : public ProjectsTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(InjectionTest, TakesPinnedThenUnpinnedWithinBudget) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  const auto& c = GetParam();
  int64_t t = 1000;
  for (const auto& [bytes, pinned] : c.notes) {
    auto n = note(p.id, std::string(bytes, 'x'), pinned);
    exec("UPDATE project_notes SET updated_at = ?1 WHERE id = ?2", t--, n.id);
  }
  std::vector<std::size_t> sizes;
  for (const auto& n : select_notes_for_injection(conn_, p.id, 10, 4096)) {
    sizes.push_back(n.text_md.size());
  }
  EXPECT_EQ(sizes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectionTest,
    ::testing::Values(
        InjectionCase{
            "pinned_over_budget", {{2500, true}, {2500, true}, {10, false}}, {2500, 2500}},
        InjectionCase{"twelve_short",
                      {{1, false},
                       {2, false},
                       {3, false},
                       {4, false},
                       {5, false},
                       {6, false},
                       {7, false},
                       {8, false},
                       {9, false},
                       {10, false},
                       {11, false},
                       {12, false}},
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        InjectionCase{"overflow_ends_walk", {{3000, false}, {2000, false}, {500, false}}, {3000}},
        InjectionCase{"exact_budget", {{4000, false}, {96, false}}, {4000, 96}},
        InjectionCase{"pinned_first", {{5, false}, {7, true}}, {7, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProjectsTest, BudgetCountsUtf8Bytes) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  std::string chinese;
  for (int i = 0; i < 1500; ++i) chinese += "中";  // 4,500 bytes
  note(p.id, chinese, false);
  EXPECT_TRUE(select_notes_for_injection(conn_, p.id, 10, 4096).empty());
  EXPECT_EQ(select_notes_for_injection(conn_, p.id, 10, 4500).size(), 1u);
}

TEST_F(ProjectsTest, MemoryPromptListsPinnedDecisionFirst) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  conversation("c1", p.id);
  conversation("c2");
  EXPECT_EQ(resolve_project_memory_prompt(conn_, "c1"), std::nullopt);  // no notes
  note(p.id, "facts\nacross lines", false, "knowledge");
  note(p.id, "use postgres", true, "decision");
  EXPECT_EQ(resolve_project_memory_prompt(conn_, "c1"),
            "- [decision] use postgres\n- [knowledge] facts\nacross lines");
  EXPECT_EQ(resolve_project_memory_prompt(conn_, "c2"), std::nullopt);
  EXPECT_EQ(resolve_project_memory_prompt(conn_, "missing"), std::nullopt);
}

TEST_F(ProjectsTest, NotesUpdateAndDelete) {
  auto p = create_project_with_root(conn_, "me", "p", std::nullopt, std::nullopt);
  auto n = create_project_note(conn_, p.id, "knowledge", "a", std::string("task_1"), "agent-x");
  EXPECT_FALSE(n.pinned);
  update_project_note(conn_, n.id, {.kind = "decision", .text_md = "b"});
  auto listed = list_project_notes(conn_, p.id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "decision");
  EXPECT_EQ(listed[0].text_md, "b");
  EXPECT_EQ(listed[0].source_task_id, "task_1");
  EXPECT_EQ(listed[0].created_by, "agent-x");
  delete_project_note(conn_, n.id);
  EXPECT_TRUE(list_project_notes(conn_, p.id).empty());
  EXPECT_NO_THROW(delete_project_note(conn_, n.id));
}

}  // namespace
}  // namespace nolva::db::projects
