#include "db/approvals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "db/pool.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::db {
namespace {

using approval_requests::ApprovalRequest;

class ApprovalStoreTest : public ::testing::Test {
 protected:
  ApprovalStoreTest()
      : pool_(DbPool::open((dir_ / "nolvaai.db").string(), PoolScope::Business)),
        conn_(pool_.get()) {}

  Connection& c() { return *conn_; }

  ApprovalRequest request(const std::string& id, const std::string& created = "2030-01-01 00:00:00",
                          const std::string& conversation = "c1") {
    ApprovalRequest r;
    r.id = id;
    r.identity_id = "me";
    r.agent_id = "main";
    r.agent_name = "main";
    r.conversation_id = conversation;
    r.title = "t " + id;
    r.question = "q?";
    r.created_at = created;
    r.updated_at = created;
    return r;
  }

  testing::TempDir dir_;
  DbPool pool_;
  PooledConnection conn_;
};

TEST_F(ApprovalStoreTest, SecondAnswerLosesAndFinishedRequestsStayFinished) {
  approval_requests::insert(c(), request("apr_1"));
  EXPECT_TRUE(approval_requests::respond(c(), "apr_1", "approve"));
  EXPECT_FALSE(approval_requests::respond(c(), "apr_1", "reject"));
  EXPECT_FALSE(approval_requests::cancel(c(), "apr_1"));
  EXPECT_FALSE(approval_requests::respond(c(), "apr_missing", "approve"));

  const auto row = approval_requests::get_by_id(c(), "apr_1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "resolved");
  EXPECT_EQ(row->response, "approve");
  EXPECT_TRUE(row->responded_at);
  EXPECT_FALSE(row->scope_conversation_id);
  EXPECT_FALSE(approval_requests::get_by_id(c(), "apr_missing"));
}

TEST_F(ApprovalStoreTest, ExpiryByAgeOrDeadline) {
  auto old = request("apr_old", "2000-01-01 00:00:00");
  old.expires_at = "2999-01-01 00:00:00";  // own deadline in the future does not save it
  approval_requests::insert(c(), old);
  auto fresh = request("apr_fresh", approval_requests::utc_now_text());
  approval_requests::insert(c(), fresh);
  auto due = request("apr_due", approval_requests::utc_now_text());
  due.expires_at = "2001-01-01 00:00:00";
  approval_requests::insert(c(), due);

  EXPECT_EQ(approval_requests::expire_stale(c()), 2u);
  EXPECT_EQ(approval_requests::get_by_id(c(), "apr_old")->status, "expired");
  EXPECT_EQ(approval_requests::get_by_id(c(), "apr_due")->status, "expired");
  EXPECT_EQ(approval_requests::get_by_id(c(), "apr_fresh")->status, "pending");
  EXPECT_EQ(approval_requests::expire_stale(c()), 0u);
  EXPECT_FALSE(approval_requests::respond(c(), "apr_old", "approve"));
  EXPECT_EQ(approval_requests::count_pending(c(), "me"), 1u);
}

TEST_F(ApprovalStoreTest, ListFiltersByStatusAndDisplayConversation) {
  approval_requests::insert(c(), request("apr_a", "2030-01-01 00:00:01", "exec"));
  approval_requests::insert(c(), request("apr_b", "2030-01-01 00:00:02", "exec"));
  approval_requests::insert(c(), request("apr_c", "2030-01-01 00:00:03", "shown"));
  approval_scopes::upsert(c(), "apr_a", {std::string("shown"), std::string("bot"), {}, {}});
  approval_requests::respond(c(), "apr_b", "ok");
  c().execute("UPDATE approval_requests SET status = 'injected' WHERE id = 'apr_b'");

  const auto ids = [](const std::vector<ApprovalRequest>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(approval_requests::list_by_identity(c(), "me", {}, {}, 50, 0)),
            (V{"apr_c", "apr_b", "apr_a"}));
  EXPECT_EQ(ids(approval_requests::list_by_identity(c(), "me", "resolved", {}, 50, 0)),
            (V{"apr_b"}));
  EXPECT_EQ(ids(approval_requests::list_by_identity(c(), "me", "pending", "shown", 50, 0)),
            (V{"apr_c", "apr_a"}));
  EXPECT_EQ(ids(approval_requests::list_by_identity(c(), "me", {}, "exec", 50, 0)), (V{"apr_b"}));
  EXPECT_EQ(ids(approval_requests::list_by_identity(c(), "me", {}, {}, 1, 1)), (V{"apr_b"}));
  // A status value is bound, never spliced into the SQL.
  EXPECT_TRUE(approval_requests::list_by_identity(c(), "me", "x' OR '1'='1", {}, 50, 0).empty());

  const auto joined = approval_requests::list_by_identity(c(), "me", {}, "shown", 50, 0);
  EXPECT_EQ(joined.back().origin_agent_name, "bot");
}

TEST_F(ApprovalStoreTest, ActiveForConversationKeepsFiveNewestInjected) {
  approval_requests::insert(c(), request("apr_p", "2030-01-02 00:00:00"));
  for (int i = 0; i < 7; ++i) {
    const std::string id = "apr_i" + std::to_string(i);
    approval_requests::insert(c(), request(id, "2030-01-01 00:00:00"));
    c().execute("UPDATE approval_requests SET status = 'injected', updated_at = ?1 WHERE id = ?2",
                "2030-01-01 00:00:0" + std::to_string(i), id);
  }
  const auto rows = approval_requests::list_active_for_conversation(c(), "main", "c1");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].id, "apr_p");
  EXPECT_EQ(rows[1].id, "apr_i6");
  EXPECT_EQ(rows[5].id, "apr_i2");
}

TEST_F(ApprovalStoreTest, JsonWritesEveryKeyWithNulls) {
  auto r = request("apr_j");
  r.conversation_id.reset();
  EXPECT_EQ(
      util::json::dump(approval_requests::to_json(r)),
      R"({"id":"apr_j","identityId":"me","agentId":"main","agentName":"main","conversationId":null,)"
      R"("taskType":null,"title":"t apr_j","context":"","question":"q?","options":null,)"
      R"("status":"pending","response":null,"respondedAt":null,"injected":0,"priority":"normal",)"
      R"("expiresAt":null,"createdAt":"2030-01-01 00:00:00","updatedAt":"2030-01-01 00:00:00",)"
      R"("kind":null,"payload":null,"resourceId":null,"scopeConversationId":null,)"
      R"("originAgentName":null,"dispatchId":null})");
}

TEST_F(ApprovalStoreTest, GrantsApplyByScopeAndLiveness) {
  using namespace approval_grants;
  const std::optional<std::string> none;
  create(c(), "agr_1", "me", GrantScope::Identity, none, "browser_ops", none, none, none);
  create(c(), "agr_2", "me", GrantScope::Conversation, std::string("c1"), "file_ops:write", none,
         std::string("apr_1"), none);
  create(c(), "agr_3", "me", GrantScope::Conversation, none, "never_null_scope", none, none, none);
  create(c(), "agr_4", "me", GrantScope::Task, std::string("t1"), "expired", none, none,
         std::string("2000-01-01 00:00:00"));
  create(c(), "agr_5", "me", GrantScope::Agent, std::string("bot"), "revoked", none, none, none);
  c().execute("UPDATE approval_grants SET revoked_at = datetime('now') WHERE id = 'agr_5'");
  create(c(), "agr_6", "me", GrantScope::Identity, none, "browser_ops", none, none, none);
  create(c(), "agr_7", "other", GrantScope::Identity, none, "not_mine", none, none, none);
  c().execute(
      "INSERT INTO approval_grants (id, identity_id, scope, subject) VALUES ('agr_8', 'me', "
      "'Task', 'bad_scope')");

  using V = std::vector<std::string>;
  EXPECT_EQ(applicable_subjects(c(), "me", {}), (V{"browser_ops", "browser_ops"}));
  GrantContext ctx;
  ctx.conversation = "c1";
  ctx.task = "t1";
  ctx.agent = "bot";
  // The order is SQLite's; only the set of applying subjects is fixed.
  auto subjects = applicable_subjects(c(), "me", ctx);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (V{"browser_ops", "browser_ops", "file_ops:write"}));
  ctx.conversation = "c2";
  EXPECT_EQ(applicable_subjects(c(), "me", ctx).size(), 2u);

  const auto record = util::json::read_json<ApprovalGrant>(
      R"({"id":"agr_1","identity_id":"me","scope":"identity","subject":"x","granted_at":"2030-01-01 00:00:00"})");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->scope_id);
  EXPECT_FALSE(util::json::read_json<ApprovalGrant>(R"({"id":"agr_1"})"));

  EXPECT_EQ(parse_scope("task"), GrantScope::Task);
  EXPECT_FALSE(parse_scope("Task"));
  EXPECT_FALSE(parse_scope(" identity"));
}

TEST_F(ApprovalStoreTest, GrantsSurviveReopeningTheFile) {
  approval_grants::create(c(), "agr_1", "me", approval_grants::GrantScope::Project,
                          std::string("p1"), "dataset_ops:query", std::nullopt, std::nullopt,
                          std::nullopt);
  approval_scopes::upsert(c(), "apr_1",
                          {std::string("c1"), {}, std::string("t1"), std::string("x")});
  approval_scopes::upsert(c(), "apr_1",
                          {std::string("c2"), std::string("bot"), {}, std::string("y")});

  auto reopened = DbPool::open((dir_ / "nolvaai.db").string(), PoolScope::Business);
  auto conn = reopened.get();
  approval_grants::GrantContext ctx;
  ctx.project = "p1";
  EXPECT_EQ(approval_grants::applicable_subjects(*conn, "me", ctx),
            std::vector<std::string>{"dataset_ops:query"});
  const auto scope = approval_scopes::get(*conn, "apr_1");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->scope_conversation_id, "c2");
  EXPECT_EQ(scope->origin_agent_name, "bot");
  EXPECT_FALSE(scope->task_id);  // a null replaces the older value
  EXPECT_EQ(scope->subject, "y");
  EXPECT_FALSE(approval_scopes::get(*conn, "apr_none"));
}

TEST_F(ApprovalStoreTest, ModePreferencesFallBackToDefaultThenAuto) {
  using namespace approval_mode_prefs;
  using domain::ApprovalMode;
  EXPECT_EQ(effective_for(c(), std::string("c1")), ApprovalMode::Auto);
  write_key(c(), conversation_key("c1"), ApprovalMode::Plan);
  write_key(c(), kDefaultKey, ApprovalMode::Full);
  EXPECT_EQ(effective_for(c(), std::string("c1")), ApprovalMode::Plan);
  EXPECT_EQ(effective_for(c(), std::string("c2")), ApprovalMode::Full);
  EXPECT_EQ(effective_for(c(), std::nullopt), ApprovalMode::Full);
  write_key(c(), conversation_key("c1"), std::nullopt);
  EXPECT_EQ(effective_for(c(), std::string("c1")), ApprovalMode::Full);
  write_key(c(), "approval.mode.conv.none", std::nullopt);  // removing nothing succeeds
  c().execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, 'PLAN')", kDefaultKey);
  EXPECT_FALSE(read_key(c(), kDefaultKey));
  EXPECT_EQ(effective_for(c(), std::nullopt), ApprovalMode::Auto);
}

}  // namespace
}  // namespace nolva::db
