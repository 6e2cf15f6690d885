#include "db/approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/tools/approval/requests.hpp"
#include "api/approvals/hub.hpp"
#include "api/approvals/routes.hpp"
#include "api_fixture.hpp"

namespace nolva::api::test {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace approval = agent::tools::approval;
using approval::WaitOutcome;

constexpr std::string_view kMe = "acct-me";

// Records what the chat driver is asked to run.
class RecordingChat : public ChatActions {
 public:
  asio::awaitable<std::expected<std::string, AppError>> execute_chat(
      ws::ChatSend request) override {
    std::lock_guard lock(mu);
    sent.push_back(request);
    co_return request.conversation_id.value_or("new");
  }
  asio::awaitable<std::expected<bool, AppError>> execute_cancel(
      std::optional<std::string>) override {
    co_return false;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  std::vector<ws::ChatSend> sent;
};

class ApprovalsTest : public ApiTest {
 protected:
  ApprovalsTest() {
    state_.account = [this]() -> std::optional<AccountHandles> { return handles_; };
    state_.auth = [this] { return AuthView{signed_in_.load(), std::string(kMe)}; };
    state_.chat->set(chat_);
    start();
  }

  std::string create(std::string title, std::optional<std::string> conversation = std::nullopt,
                     std::string identity = std::string(kMe),
                     approval::ApprovalTarget target = {}) {
    approval::NewApproval request;
    request.identity_id = std::move(identity);
    request.agent_id = "agent-1";
    request.conversation_id = std::move(conversation);
    request.title = std::move(title);
    request.question = "May I?";
    request.target = std::move(target);
    return run(approval::create_approval_request(pool(), hub_, std::move(request)));
  }

  AccountHandles open_account() {
    account_dir_ = (dir_ / "account").string();
    std::filesystem::create_directories(account_dir_);
    return AccountHandles{db::open_account_databases(account_dir_), account_dir_, waiters_, tokens_,
                          [this](DispatchOffer offer) -> std::expected<void, std::string> {
                            std::lock_guard lock(offers_mu_);
                            offers_.push_back(std::move(offer));
                            return {};
                          }};
  }

  db::DbPool pool() const { return handles_.dbs.business; }

  std::future<WaitOutcome> wait_for(const std::string& id) {
    return asio::co_spawn(
        runtime_.executor(),
        approval::wait_for_approval(id, 60'000, runtime::CancellationToken{},
                                    pool(), *waiters_),
        asio::use_future);
  }

  net::HttpResponse respond(const std::string& id, const std::string& body) {
    return json_call("POST", "/api/approvals/" + id + "/respond", body);
  }

  db::approval_requests::ApprovalRequest row(const std::string& id) {
    auto conn = pool().get();
    return db::approval_requests::get_by_id(*conn, id).value();
  }

  // Every message published on "global" since the last call, as JSON text.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = global_.try_receive()) out.push_back(m->to_json_text());
    return out;
  }

  std::vector<DispatchOffer> offers() {
    std::lock_guard lock(offers_mu_);
    return offers_;
  }

  std::shared_ptr<approval::ApprovalWaiters> waiters_ =
      std::make_shared<approval::ApprovalWaiters>();
  std::shared_ptr<agent::cancel::ActiveCancelTokens> tokens_ =
      std::make_shared<agent::cancel::ActiveCancelTokens>();
  std::shared_ptr<RecordingChat> chat_ = std::make_shared<RecordingChat>();
  AccountHandles handles_ = open_account();
  std::atomic<bool> signed_in_{true};
  approvals::WsApprovalHub hub_{state_.hub};
  ws::Receiver global_ = state_.hub->subscribe("global");
  std::mutex offers_mu_;
  std::vector<DispatchOffer> offers_;
};

TEST_F(ApprovalsTest, AnswerOverHttpWakesTheWaitingRunAndTellsTheHub) {
  const auto id = create("Delete files");
  EXPECT_EQ(
      drain(),
      (std::vector<std::string>{
          R"({"type":"ApprovalRequestCreated","payload":{"id":")" + id +
              R"(","agentName":"agent-1","title":"Delete files","priority":"normal","conversationId":null}})",
          R"({"type":"ApprovalCountChanged","payload":{"pendingCount":1}})"}));

  auto waiting = wait_for(id);
  ASSERT_TRUE(testing::wait_until([&] { return waiters_->contains(id); }));
  const auto r = respond(id, R"({"response":"  approve  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");

  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto outcome = waiting.get();
  const auto* answered = std::get_if<approval::outcome::Answered>(&outcome);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->wakeup.status, "resolved");
  EXPECT_EQ(answered->wakeup.response, "  approve  ");
  EXPECT_FALSE(waiters_->contains(id));

  const auto stored = row(id);
  EXPECT_EQ(stored.status, "resolved");
  EXPECT_EQ(stored.response, "  approve  ");
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"({"type":"ApprovalResponseReceived","payload":{"id":")" + id +
                             R"(","agentId":"agent-1","conversationId":null}})",
                         R"({"type":"ApprovalCountChanged","payload":{"pendingCount":0}})"}));
  // No conversation: nothing to carry further.
  EXPECT_TRUE(offers().empty());
}

TEST_F(ApprovalsTest, NewerWaiterSupersedesTheOlderOneAndGetsTheAnswer) {
  const auto id = create("Send mail");
  auto older = wait_for(id);
  ASSERT_TRUE(testing::wait_until([&] { return waiters_->contains(id); }));
  auto reg = waiters_->register_waiter(id);
  EXPECT_TRUE(reg.replaced_older);
  ASSERT_EQ(older.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto first = older.get();
  EXPECT_TRUE(std::holds_alternative<approval::outcome::Superseded>(first));

  ASSERT_EQ(respond(id, R"({"response":"同意"})").status, 200);
  auto newer = approval::await_registered(
      reg, 60'000, runtime::CancellationToken{}, runtime::steady_clock());
  const auto second = run(std::move(newer));
  const auto* answered = std::get_if<approval::outcome::Answered>(&second);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->wakeup.response, "同意");
}

TEST_F(ApprovalsTest, OnlyOneTransitionWinsTheGuardedUpdate) {
  struct Case {
    const char* first;  // "respond" or "cancel"
    const char* second;
  };
  for (const Case c : {Case{"respond", "respond"}, Case{"respond", "cancel"},
                       Case{"cancel", "respond"}, Case{"cancel", "cancel"}}) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    const auto id = create("t");
    auto act = [&](std::string_view what, const char* answer) {
      return what == "respond" ? respond(id, std::string(R"({"response":")") + answer + R"("})")
                               : call("POST", "/api/approvals/" + id + "/cancel");
    };
    EXPECT_EQ(act(c.first, "first").status, 200);
    const auto before = row(id);
    const auto lost = act(c.second, "second");
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(parse_body(lost).at("message"), "Already responded, expired, or cancelled");
    const auto after = row(id);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.response, before.response);
  }
}

TEST_F(ApprovalsTest, ConcurrentAnswersLeaveExactlyOneWinner) {
  const auto id = create("race");
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return respond(id, R"({"response":"answer )" + std::to_string(i) + R"("})").status;
    }));
  }
  int won = 0, lost = 0;
  for (auto& f : calls) {
    const int status = f.get();
    won += status == 200;
    lost += status == 409;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, 7);
}

TEST_F(ApprovalsTest, RefusalsOfTheAnswerRoute) {
  const auto id = create("x");
  const auto foreign = create("theirs", std::nullopt, "someone-else");
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {id, R"({"response":"   "})", 400, "Response cannot be empty"},
      {"apr_missing", R"({"response":"ok"})", 404, "Approval apr_missing not found"},
      {foreign, R"({"response":"ok"})", 404, "Approval " + foreign + " not found"},
  };
  for (const auto& c : cases) {
    const auto r = respond(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parse_body(r).at("message").as_string(), c.message);
  }
  EXPECT_EQ(respond(id, R"({"answer":"ok"})").status, 422);
  EXPECT_EQ(respond(id, "{").status, 400);
  EXPECT_EQ(call("POST", "/api/approvals/" + id + "/respond", R"({"response":"ok"})").status, 415);
  signed_in_ = false;
  EXPECT_EQ(parse_body(respond(id, R"({"response":"ok"})")).at("message"), "Not authenticated");
  EXPECT_EQ(row(id).status, "pending");
  EXPECT_EQ(row(foreign).status, "pending");
}

TEST_F(ApprovalsTest, RememberScopeWritesOnlyTheGrantsItCan) {
  struct Case {
    std::string scope, response;
    approval::ApprovalTarget target;
    std::optional<std::string> scope_id;  // of the one grant expected, "" for none
    bool expect_grant;
  };
  const Case cases[] = {
      {"identity",
       "approve",
       {std::nullopt, std::nullopt, std::nullopt, "shell"},
       std::nullopt,
       true},
      {"conversation", "Approved", {"ses_c", std::nullopt, std::nullopt, "shell"}, "ses_c", true},
      {"conversation", "approve", {std::nullopt, std::nullopt, std::nullopt, "shell"}, {}, false},
      {"project", "approve", {"ses_c", "a", "t", "shell"}, {}, false},
      {"Task", "approve", {std::nullopt, std::nullopt, "t", "shell"}, {}, false},
      {"identity", "reject", {std::nullopt, std::nullopt, std::nullopt, "shell"}, {}, false},
      {"identity", "approve", {}, {}, false},  // no subject: nothing to grant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " / " + c.response);
    const auto id = create("g", std::nullopt, std::string(kMe), c.target);
    const auto r =
        respond(id, R"({"response":")" + c.response + R"(","rememberScope":")" + c.scope + R"("})");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(row(id).status, "resolved");
    auto conn = pool().get();
    auto st = conn->prepare(
        "SELECT scope, scope_id, subject, identity_id FROM approval_grants WHERE granted_from = ?");
    st.bind(1, id);
    ASSERT_EQ(st.step(), c.expect_grant);
    if (c.expect_grant) {
      EXPECT_EQ(st.column_opt_text(1), c.scope_id);
      EXPECT_EQ(st.column_opt_text(2), "shell");
      EXPECT_EQ(st.column_opt_text(3), std::string(kMe));
      EXPECT_FALSE(st.step());
    }
  }
}

TEST_F(ApprovalsTest, AnswerInAConversationIsCarriedToItsMainAgent) {
  const std::string long_answer(600, 'x');
  // A main chat with no live run and nobody waiting: the reply task goes out and the
  // chat starts again with the reply as its message.
  const auto id = create("Buy", "ses_main");
  ASSERT_EQ(respond(id, R"({"response":")" + long_answer + R"("})").status, 200);
  ASSERT_TRUE(testing::wait_until([&] { return chat_->count() == 1; }));
  const auto sent = offers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].task_type, "message.reply_needed");
  EXPECT_EQ(sent[0].priority, "now");
  EXPECT_EQ(sent[0].lane, "business");
  EXPECT_EQ(sent[0].conversation_id, "ses_main");
  const auto expected_text = approvals::reply_text(id, "Buy", std::string(500, 'x'));
  EXPECT_EQ(sent[0].data.at("content").as_string(), expected_text);
  EXPECT_EQ(sent[0].data.at("user_response").as_string(), long_answer);
  EXPECT_EQ(sent[0].data.at("title"), "审批回复: Buy");
  EXPECT_EQ(chat_->sent[0].message, expected_text);
  EXPECT_EQ(chat_->sent[0].conversation_id, "ses_main");

  // Its run is still registered: the task goes out, the chat is left to the run.
  const auto live = create("Sell", "ses_live");
  tokens_->insert("ses_live", runtime::CancellationToken{});
  ASSERT_EQ(respond(live, R"({"response":"ok"})").status, 200);
  // A conversation that is not a main chat only gets the task.
  const auto other = create("Keep", "conv_other");
  ASSERT_EQ(respond(other, R"({"response":"ok"})").status, 200);
  EXPECT_EQ(offers().size(), 3u);
  EXPECT_EQ(chat_->count(), 1u);
}

TEST_F(ApprovalsTest, BlueprintKindsGoToTheirWorkflowInsteadOfTheReplyTask) {
  std::vector<std::string> ran;
  state_.blueprint_workflow = [&](db::approval_requests::ApprovalRequest r,
                                  std::string response) -> asio::awaitable<void> {
    ran.push_back(r.id + ":" + response);
    co_return;
  };
  server_->stop();
  start();
  approval::NewApproval request;
  request.identity_id = std::string(kMe);
  request.agent_id = "main";
  request.conversation_id = "ses_bp";
  request.title = "New helper";
  request.kind = "subagent_blueprint";
  const auto id = run(approval::create_approval_request(pool(), hub_, std::move(request)));
  ASSERT_EQ(respond(id, R"({"response":"通过"})").status, 200);
  EXPECT_EQ(ran, std::vector<std::string>{id + ":通过"});
  EXPECT_TRUE(offers().empty());
  EXPECT_EQ(chat_->count(), 0u);
}

TEST_F(ApprovalsTest, ListCountAndReadAreScopedAndFiltered) {
  const auto a = create("a", "conv_a");
  const auto b = create("b", "conv_b", std::string(kMe), {"conv_display"});
  const auto c = create("c");
  create("foreign", "conv_a", "someone-else");
  ASSERT_EQ(respond(c, R"({"response":"ok"})").status, 200);
  const auto injected = create("d");
  {
    auto conn = pool().get();
    conn->execute("UPDATE approval_requests SET status = 'injected', injected = 1 WHERE id = ?",
                  injected);
  }
  auto ids = [&](const std::string& query) {
    const auto r = call("GET", "/api/approvals" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::set<std::string> out;
    const auto body = parse_body(r);
    for (const auto& v : body.as_array()) out.insert(std::string(v.at("id").as_string()));
    return out;
  };
  using Ids = std::set<std::string>;
  EXPECT_EQ(ids(""), (Ids{a, b, c, injected}));
  EXPECT_EQ(ids("?status=resolved"), (Ids{c, injected}));
  EXPECT_EQ(ids("?status=injected"), (Ids{injected}));
  EXPECT_EQ(ids("?status="), Ids{});
  EXPECT_EQ(ids("?conversationId=conv_display"), (Ids{b}));
  EXPECT_EQ(ids("?conversationId=conv_b"), Ids{});
  EXPECT_EQ(ids("?conversationId=conv_a"), (Ids{a}));
  EXPECT_EQ(ids("?limit=0"), Ids{});
  EXPECT_EQ(ids("?page=0&limit=2"), ids("?limit=2"));
  EXPECT_EQ(ids("?page=%2B2&limit=2").size(), 2u);
  EXPECT_EQ(ids("?page=3&limit=2"), Ids{});
  const auto listed = parse_body(call("GET", "/api/approvals?conversationId=conv_display"));
  EXPECT_EQ(listed.at(0).at("scopeConversationId"), "conv_display");

  EXPECT_EQ(parse_body(call("GET", "/api/approvals/count")), (bj::value{{"pending", 2}}));
  EXPECT_EQ(parse_body(call("GET", "/api/approvals/count-by-conversation")).as_array().size(), 2u);
  const auto one = call("GET", "/api/approvals/" + a);
  EXPECT_EQ(parse_body(one).at("title"), "a");
  EXPECT_EQ(parse_body(one).at("scopeConversationId"), nullptr);
  // The mode route is not read as an id.
  EXPECT_TRUE(parse_body(call("GET", "/api/approvals/mode")).as_object().contains("source"));

  for (const auto& bad : {"?page=-1", "?limit=x", "?page=1&page=2"}) {
    signed_in_ = false;  // query refusals come before the identity check
    EXPECT_EQ(call("GET", std::string("/api/approvals") + bad).status, 400) << bad;
  }
  const auto refused = call("GET", "/api/approvals/count");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(parse_body(refused).at("message"), "Not authenticated");
}

TEST_F(ApprovalsTest, CancelAnnouncesTheNewCount) {
  const auto id = create("x");
  drain();
  EXPECT_EQ(call("POST", "/api/approvals/" + id + "/cancel").body, R"({"ok":true})");
  EXPECT_EQ(drain(), std::vector<std::string>{
                         R"({"type":"ApprovalCountChanged","payload":{"pendingCount":0}})"});
  EXPECT_EQ(row(id).status, "cancelled");
}

TEST_F(ApprovalsTest, ApprovalModeRoundTrips) {
  auto get = [&](const std::string& q) {
    return parse_body(call("GET", "/api/approvals/mode" + q));
  };
  auto put = [&](const std::string& body) { return json_call("PUT", "/api/approvals/mode", body); };
  EXPECT_EQ(get(""), bj::parse(R"({"mode":"auto","globalDefault":null,)"
                               R"("conversationOverride":null,"source":"legacy"})"));
  EXPECT_EQ(put(R"({"mode":"plan","global":true})").body, R"({"ok":true,"mode":"plan"})");
  EXPECT_EQ(put(R"({"mode":"full","conversationId":"c1"})").body, R"({"ok":true,"mode":"full"})");
  EXPECT_EQ(get(""), bj::parse(R"({"mode":"plan","globalDefault":"plan",)"
                               R"("conversationOverride":null,"source":"global"})"));
  EXPECT_EQ(get("?conversationId=c1"),
            bj::parse(R"({"mode":"full","globalDefault":"plan",)"
                      R"("conversationOverride":"full","source":"conversation"})"));
  // A global change answers with the conversation's effective mode, its override intact.
  EXPECT_EQ(put(R"({"mode":"ask","global":true,"conversationId":"c1"})").body,
            R"({"ok":true,"mode":"full"})");
  EXPECT_EQ(get("?conversationId=c2").at("mode"), "ask");
  // Clearing.
  EXPECT_EQ(put(R"({"conversationId":"c1"})").body, R"({"ok":true,"mode":"ask"})");
  EXPECT_EQ(put(R"({"global":true})").body, R"({"ok":true,"mode":"auto"})");
  EXPECT_EQ(get("?conversationId=c1").at("source"), "legacy");
  // A stored value that is not one of the four names reads as not set.
  {
    auto conn = pool().get();
    db::approval_mode_prefs::write_key(*conn, "approval.mode.conv.c3",
                                       domain::ApprovalMode::Plan);
    conn->execute("UPDATE config SET value = 'PLAN' WHERE key = 'approval.mode.conv.c3'");
  }
  EXPECT_EQ(get("?conversationId=c3").at("conversationOverride"), nullptr);

  struct Refusal {
    std::string body, message;
  };
  const std::string need_conv = "设置会话级模式需要 conversationId(改全局默认请传 global=true)";
  for (const auto& c :
       {Refusal{R"({"mode":"ask"})", need_conv},
        Refusal{R"({"mode":"ask","conversation_id":"c1"})", need_conv},
        Refusal{R"({"mode":"Ask","global":true})", "未知的审批模式 `Ask`(可选 plan/ask/auto/full)"},
        Refusal{R"({"mode":"bogus"})", "未知的审批模式 `bogus`(可选 plan/ask/auto/full)"}}) {
    const auto r = put(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(parse_body(r).at("message").as_string(), c.message) << c.body;
  }
  EXPECT_EQ(get("").at("source"), "legacy");
  EXPECT_EQ(call("GET", "/api/approvals/mode?conversationId=a&conversationId=b").status, 400);
}

TEST(ApprovedResponse, JudgesAnswerTexts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"同意", true},           {"通过", true},    {"不通过", false}, {"拒绝", false},
      {"我同意这个方案", true}, {"REJECT", false}, {"approve", true}, {" Approve ", true},
      {"approved", false},      {"", false},       {"   ", false},    {"不创建", false},
  };
  for (const auto& [text, approves] : cases) {
    EXPECT_EQ(approvals::is_approved_response(text), approves) << text;
  }
}

}  // namespace
}  // namespace nolva::api::test
