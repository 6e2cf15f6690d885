#include "agent/tools/meta/approval_ops.hpp"

#include <future>

#include "agent/tools/approval/waiters.hpp"
#include "db/approvals.hpp"
#include "db/conversations.hpp"
#include "support.hpp"

namespace nolva::agent::tools::meta {
namespace {

using testing::context;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace requests = db::approval_requests;

class ApprovalOpsTest : public testing::ToolFixture {
 protected:
  ApprovalOpsTest()
      : waiters_(std::make_shared<approval::ApprovalWaiters>()),
        tool_(approval::ApprovalServices{pool_, waiters_, nullptr}, hub_) {}

  std::string request(const AgentContext& ctx, const std::string& title = "Refund?") {
    const auto r = call(tool_,
                        R"({"items":[{"type":"request","data":{"title":")" + title +
                            R"(","question":"Refund order 42?"}}]})",
                        ctx);
    EXPECT_FALSE(r.is_error) << r.content;
    return std::string(r.data->at("results").at(0).at("data").at("approval_id").as_string());
  }

  void say(const std::string& role, const std::string& text, const std::string& conv = "c1") {
    db::conversations::upsert_chat_conversation_with_kind(pool_, conv, "me", std::nullopt);
    db::conversations::NewMessageRecord m;
    m.kind = "message";
    m.role = role;
    m.content = text;
    db::conversations::append_message(pool_, conv, m);
  }

  std::string respond_json(const std::string& id, const std::string& quote) {
    return R"({"items":[{"type":"respond","data":{"approval_id":")" + id +
           R"(","response":" 同意 ","user_authorized":true,"authorization_quote":")" + quote +
           R"("}}]})";
  }

  std::optional<requests::ApprovalRequest> row(const std::string& id) {
    auto conn = pool_.get();
    return requests::get_by_id(*conn, id);
  }

  std::shared_ptr<approval::ApprovalWaiters> waiters_;
  ApprovalOps tool_;
};

TEST_F(ApprovalOpsTest, RequestStoresTheRowAndCheckAndListReadItBack) {
  auto ctx = context();
  const auto r = call(tool_,
                      R"({"items":[
        {"type":"request","data":{"title":"  Refund? ","question":" ok? ",
                                  "options":["a","b","c","d","e"],"priority":"high"}},
        ["list", {"status":"pending"}]]})",
                      ctx);
  ASSERT_FALSE(r.is_error) << r.content;
  const auto id = std::string(r.data->at("results").at(0).at("data").at("approval_id").as_string());
  EXPECT_TRUE(id.starts_with("apr_"));
  EXPECT_TRUE(r.content.starts_with("[0] Approval request submitted (id: " + id + ")"));
  EXPECT_NE(r.content.find("\n[1] 1 approval(s) found\n[\n  {"), std::string::npos) << r.content;

  const auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Refund?");
  EXPECT_EQ(stored->question, "ok?");
  EXPECT_EQ(stored->priority, "high");
  EXPECT_EQ(stored->options, R"(["a","b","c","d","e"])");
  EXPECT_EQ(stored->agent_id, "");
  EXPECT_EQ(stored->conversation_id, "c1");
  EXPECT_EQ(hub_->log(), (std::vector<std::string>{"created " + id +
                                                       " agent= title=Refund? priority=high "
                                                       "conv=c1 scope=c1",
                                                   "count 1"}));

  const auto check =
      call(tool_, R"({"items":[{"data":{"approval_id":" )" + id + R"( "},"type":"check"}]})", ctx);
  EXPECT_EQ(check.content.substr(0, check.content.find('\n')),
            "[0] Approval 'Refund?': status=pending, response=(none)");
  const auto& data = check.data->at("results").at(0).at("data").as_object();
  EXPECT_FALSE(data.contains("response"));
  EXPECT_FALSE(data.contains("responded_at"));
}

TEST_F(ApprovalOpsTest, FailingItemsAnswerAloneWithTheirNumber) {
  auto me = context();
  auto other = context("someone-else");
  const auto theirs = request(other);

  struct Case {
    std::string json;
    std::string content;
    types::ToolErrorKind kind;
  };
  const std::vector<Case> cases = {
      {R"({"items":[{"type":"request","data":{"title":"  ","question":"q"}}]})",
       "[0] Error: title is required", types::ToolErrorKind::Internal},
      {R"({"items":[{"type":"list","data":{}},{"type":"check","data":{"approval_id":")" + theirs +
           R"("}}]})",
       "[1] Error: Approval " + theirs + " not found", types::ToolErrorKind::NotFound},
      {R"({"items":[{"type":"respond","data":{"approval_id":"x","response":"ok"}}]})",
       "[0] Error: respond_approval 拒绝执行：主人未明示授权（user_authorized=false）。请先在聊天里"
       "向主人确认\"是否需要我代你同意/拒绝该审批\"，得到肯定回复后再调，并把主人原话填进 "
       "authorization_quote。",
       types::ToolErrorKind::Internal},
      {R"({"items":[{"type":"respond","data":{"approval_id":"x","response":"ok",
            "user_authorized":true,"authorization_quote":"  "}}]})",
       "[0] Error: respond_approval 拒绝执行：必须把主人当次的授权原话填进 authorization_quote "
       "用于审计。",
       types::ToolErrorKind::Internal},
      {R"({"items":[{"type":"request_approval","data":{}}]})",
       "Error: 参数解析失败: items[0].type: unknown variant `request_approval`, expected one of "
       "`request`, `wait`, `check`, `list`, `respond`",
       types::ToolErrorKind::Internal},
      {R"({"items":[{"type":"check"}]})", "Error: 参数解析失败: items[0]: missing field `data`",
       types::ToolErrorKind::Internal},
  };
  for (const auto& c : cases) {
    const auto r = call(tool_, c.json, me);
    EXPECT_TRUE(r.is_error) << c.json;
    EXPECT_EQ(r.content, c.content) << c.json;
    EXPECT_EQ(r.error_kind, c.kind) << c.json;
    EXPECT_FALSE(r.data) << c.json;
  }
  auto conn = pool_.get();
  EXPECT_EQ(requests::count_pending(*conn, "me"), 0u);

  const auto empty = call(tool_, R"({"items":[]})", me);
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(util::json::dump(*empty.data), R"({"results":[]})");
}

TEST_F(ApprovalOpsTest, RespondNeedsTheOwnersWordsFromTheCurrentTurn) {
  auto ctx = context();
  const auto id = request(ctx);

  // Nothing said yet; then words only the model claims; then an authorisation from an
  // earlier turn, already answered by the assistant.
  const std::string refusal_prefix = "[0] Error: respond_approval 拒绝执行：authorization_quote";
  auto r = call(tool_, respond_json(id, "你帮我同意"), ctx);
  EXPECT_TRUE(r.content.starts_with(refusal_prefix)) << r.content;
  EXPECT_EQ(r.error_kind, types::ToolErrorKind::PermissionDenied);
  say("user", "你帮我同意吧");
  say("assistant", "好的，我确认一下");
  say("user", "先别动，等我看看");
  r = call(tool_, respond_json(id, "你帮我同意"), ctx);
  EXPECT_TRUE(r.content.starts_with(refusal_prefix)) << r.content;
  EXPECT_EQ(row(id)->status, "pending");

  say("user", "算了，你帮我同意吧");
  auto wait = asio::co_spawn(
      rt_.executor(),
      execute_tool(
          tool_, bj::parse(R"({"items":[{"type":"wait","data":{"approval_id":")" + id + R"("}}]})"),
          ctx),
      asio::use_future);
  ASSERT_TRUE(nolva::testing::wait_until([&] { return waiters_->contains(id); }));

  r = call(tool_, respond_json(id, " 你帮我同意 "), ctx);
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_TRUE(
      r.content.starts_with("[0] 已代主人回复审批「Refund?」（回复: "
                            "同意）。请在下一句话告知主人「我按你刚才的「你帮我同意」"
                            "帮你点了 X」。"))
      << r.content;
  EXPECT_EQ(row(id)->status, "resolved");
  EXPECT_EQ(row(id)->response, "同意");
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(wait.get().content.find("resolved"), std::string::npos);
  const auto log = hub_->log();
  EXPECT_EQ(log[log.size() - 2], "responded " + id + " agent= conv=c1");
  EXPECT_EQ(log.back(), "count 0");

  r = call(tool_, respond_json(id, "你帮我同意"), ctx);
  EXPECT_EQ(r.content, "[0] Error: 审批 " + id + " 当前状态为 resolved，不可再回复。");
}

TEST_F(ApprovalOpsTest, RespondLeavesFrameworkAndForeignApprovalsToTheOwner) {
  auto ctx = context();
  say("user", "全部拒绝");
  const auto make = [&](std::string identity, std::string kind) {
    approval::NewApproval a;
    a.identity_id = std::move(identity);
    a.title = "t";
    a.question = "q";
    a.kind = std::move(kind);
    return runtime::testing::run(rt_.executor(),
                                 approval::create_approval_request(pool_, *hub_, a));
  };
  const auto spending = make("me", "spending");
  const auto blueprint = make("me", "subagent_blueprint_update");
  const auto foreign = make("other", "");
  EXPECT_TRUE(call(tool_, respond_json(spending, "全部拒绝"), ctx)
                  .content.starts_with("[0] Error: 该审批是框架强制的工具/消费授权"));
  EXPECT_TRUE(call(tool_, respond_json(blueprint, "全部拒绝"), ctx)
                  .content.starts_with("[0] Error: blueprint 审批需经审批卡(HTTP)落地"));
  const auto r = call(tool_, respond_json(foreign, "全部拒绝"), ctx);
  EXPECT_EQ(r.content, "[0] Error: 无权操作：审批不属于当前身份。");
  EXPECT_EQ(r.error_kind, types::ToolErrorKind::PermissionDenied);
  EXPECT_EQ(row(spending)->status, "pending");
  EXPECT_EQ(row(foreign)->status, "pending");
}

}  // namespace
}  // namespace nolva::agent::tools::meta
