#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "agent/hooks/registry.hpp"
#include "agent/hooks/tool_approval.hpp"
#include "agent/tools/approval/requests.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::agent::hooks {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using runtime::testing::run;

TEST(RunOutcome, FromRunResultTestsCaseSensitivelyInOrder) {
  using K = TaskRunOutcome::Kind;
  struct Case {
    std::expected<std::string, std::string> result;
    K want;
  };
  const Case cases[] = {
      {std::string("done"), K::Ok},
      {std::unexpected(std::string("cancelled after timeout")), K::Cancelled},
      {std::unexpected(std::string("request timed out")), K::Timeout},
      {std::unexpected(std::string("Timed out")), K::Failed},
      {std::unexpected(std::string("hit max_turns")), K::TurnLimitReached},
      {std::unexpected(std::string("turn limit reached")), K::TurnLimitReached},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_from_run_result(c.result).kind, c.want);
  const auto failed = outcome_from_run_result(std::unexpected(std::string("Timed out")));
  EXPECT_EQ(failed.error, "Timed out");
  EXPECT_EQ(failed.label(), "failed");
}

TEST(HookBindingJson, ObjectAndArrayForms) {
  const auto only_name = util::json::read_json<HookBinding>(R"({"name":"x","other":1})");
  ASSERT_TRUE(only_name);
  EXPECT_TRUE(only_name->config.is_null());
  EXPECT_EQ(util::json::to_json_text(*only_name), R"({"name":"x","config":null})");
  const auto pair = util::json::read_json<HookBinding>(R"(["y",{"k":[1]}])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(util::json::to_json_text(*pair), R"({"name":"y","config":{"k":[1]}})");
  EXPECT_TRUE(util::json::read_json<HookBinding>(R"(["y"])"));

  for (const auto& [json, error] : std::vector<std::pair<const char*, const char*>>{
           {R"({"name":"a","name":"b"})", "duplicate field `name`"},
           {R"({"config":1})", "missing field `name`"},
           {R"([])", "invalid length 0, expected struct HookBinding with 2 elements"},
           {R"(["a",null,3])", "invalid length 3"},
           {R"({"name":5})", "invalid type"}}) {
    const auto r = util::json::read_json<HookBinding>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
  }
}

template <class Base>
struct Named : Base {
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }
  std::string n_;
};

struct PreTask : Named<PreTaskHook> {
  using Named::Named;
  asio::awaitable<HookOutcome> execute(PreTaskContext& ctx) override {
    ctx.instruction = "rewritten";
    co_return HookOutcome::ok();
  }
};
struct SpawnedPost : Named<SpawnedPostTaskHook> {
  using Named::Named;
  asio::awaitable<HookOutcome> execute(SpawnedPostTaskContext) override {
    co_return HookOutcome::ok();
  }
};
struct SpawnedPre : Named<SpawnedPreTaskHook> {
  using Named::Named;
  asio::awaitable<HookOutcome> execute(SpawnedPreTaskContext) override {
    co_return HookOutcome::ok();
  }
};
struct Compat : Named<PostTurnHookCompat> {
  Compat(std::string n, std::optional<std::string> feedback)
      : Named(std::move(n)), feedback_(std::move(feedback)) {}
  asio::awaitable<std::optional<std::string>> execute(const PostTurnContextCompat& ctx) override {
    seen_turn = ctx.turn;
    co_return feedback_;
  }
  std::optional<std::string> feedback_;
  std::uint64_t seen_turn = 0;
};
struct PreTool : Named<PreToolHook> {
  PreTool(std::string n, HookOutcome out, int* calls)
      : Named(std::move(n)), out_(std::move(out)), calls_(calls) {}
  asio::awaitable<HookOutcome> execute(const PreToolContext&) override {
    ++*calls_;
    co_return out_;
  }
  HookOutcome out_;
  int* calls_;
};

class HookRegistryTest : public ::testing::Test {
 protected:
  HookRegistryTest() : rt_({.io_threads = 1, .blocking_threads = 1}) { rt_.start(); }

  PreToolContext tool_ctx(const bj::value& params, bool spends = false) {
    return PreToolContext{.tool_name = "file_ops",
                          .identity_id = "me",
                          .params = params,
                          .spends = spends,
                          .services = services_};
  }

  HookServices services_;
  runtime::Runtime rt_;
};

TEST_F(HookRegistryTest, ResolveSelectsByNameAcrossKindsInListOrder) {
  logging::LogCapture logs;
  HookRegistry reg;
  reg.register_pre_task(std::make_shared<PreTask>("sitemap_extractor"));
  reg.register_spawned_post_task(std::make_shared<SpawnedPost>("sitemap_extractor"));
  reg.register_spawned_pre_task(std::make_shared<SpawnedPre>("noop_logger"));
  reg.register_spawned_post_task(std::make_shared<SpawnedPost>("noop_logger"));
  reg.register_per_turn(
      std::make_shared<PostTurnAdapter>(std::make_unique<Compat>("m", std::nullopt)));
  int calls = 0;
  reg.register_pre_tool(std::make_shared<PreTool>("tool_approval", HookOutcome::ok(), &calls));
  EXPECT_TRUE(logs.contains("Registered hook hook=noop_logger kind=pre_task_spawned"));

  const std::vector<HookBinding> list = {{"sitemap_extractor", nullptr},
                                         {"noop_logger", nullptr},
                                         {"tool_approval", nullptr},
                                         {"m", 1},
                                         {"m", 2}};
  const auto r = reg.resolve(list);
  EXPECT_EQ(r.pre_task.size(), 1u);
  EXPECT_EQ(r.spawned_post_task.size(), 2u);
  EXPECT_EQ(r.spawned_post_task[0].binding->name, "sitemap_extractor");
  EXPECT_EQ(r.spawned_pre_task.size(), 1u);
  ASSERT_EQ(r.per_turn.size(), 2u);
  EXPECT_EQ(r.per_turn[1].binding->config, 2);
  EXPECT_TRUE(logs.contains("HookBinding has no matching registered hook hook=tool_approval"));

  const auto empty = reg.resolve({});
  EXPECT_TRUE(empty.per_turn.empty() && empty.pre_task.empty() && empty.post_task.empty() &&
              empty.spawned_pre_task.empty() && empty.spawned_post_task.empty());
}

TEST_F(HookRegistryTest, AdapterAndSpawnedCopies) {
  auto feedback = std::make_unique<Compat>("judge", "try again");
  auto* raw = feedback.get();
  PostTurnAdapter adapter(std::move(feedback));
  const std::vector<llm::types::Message> messages;
  const HookBinding binding{"judge", nullptr};
  const PerTurnContext ctx{"s", "me", messages, binding, services_, "def", {}, 3, nullptr};
  EXPECT_EQ(run(rt_.executor(), adapter.execute(ctx)), HookOutcome::abort("try again"));
  EXPECT_EQ(raw->seen_turn, 3u);
  PostTurnAdapter quiet(std::make_unique<Compat>("q", std::nullopt));
  EXPECT_EQ(run(rt_.executor(), quiet.execute(ctx)), HookOutcome::ok());

  std::string instruction = "do it";
  std::string prompt = "sys";
  std::unordered_map<std::string, bj::value> meta;
  PreTaskContext pre{"def", "inst", "me", instruction, prompt, meta, binding, services_, {}, {}};
  PreTask hook("p");
  run(rt_.executor(), hook.execute(pre));
  EXPECT_EQ(pre.to_spawned().instruction, "rewritten");
}

TEST_F(HookRegistryTest, PreToolWarnsGoOnAndTheFirstAbortStops) {
  logging::LogCapture logs;
  HookRegistry reg;
  int calls = 0;
  reg.register_pre_tool(std::make_shared<PreTool>("w", HookOutcome::warn("careful"), &calls));
  reg.register_pre_tool(std::make_shared<PreTool>("b", HookOutcome::abort("no"), &calls));
  reg.register_pre_tool(std::make_shared<PreTool>("never", HookOutcome::ok(), &calls));
  const bj::value params;
  const auto ctx = tool_ctx(params);
  EXPECT_EQ(run(rt_.executor(), reg.fire_pre_tool(ctx)), HookOutcome::abort("no"));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(logs.contains("pre_tool warn: careful hook=w", "agent::hooks::registry"));
}

TEST_F(HookRegistryTest, WithoutApprovalMachineryOnlyHarmlessCallsRun) {
  const bj::value params;
  using types::ToolPermission;
  const auto step = [&](bool spends, ToolPermission p, const HookRegistry* reg) {
    const auto ctx = tool_ctx(params, spends);
    return run(rt_.executor(), run_pre_tool_step(reg, &services_, ctx, p));
  };
  EXPECT_EQ(step(false, ToolPermission::ReadOnly, nullptr), HookOutcome::ok());
  EXPECT_EQ(step(true, ToolPermission::ReadOnly, nullptr).text,
            "Error: tool \"file_ops\" 涉及消费，但审批系统未就位，已拒绝执行");
  EXPECT_EQ(step(false, ToolPermission::Write, nullptr).text,
            "Error: tool \"file_ops\" 需要审批，但审批系统未就位，已拒绝执行");
  EXPECT_EQ(step(false, ToolPermission::Elevated, nullptr).kind, HookOutcome::Kind::Abort);
  const HookRegistry empty;  // a registry without pre-tool hooks is no approval machinery
  EXPECT_EQ(step(false, ToolPermission::Write, &empty).kind, HookOutcome::Kind::Abort);
  const auto [reg, services] = create_default_registry({});
  EXPECT_EQ(reg->pre_tool_count(), 1u);
}

TEST(ApprovalContext, RendersItemsAndFallsBackToIndentedJson) {
  EXPECT_EQ(render_approval_context(bj::parse(R"({"items":[]})")), "{\n  \"items\": []\n}");
  EXPECT_EQ(render_approval_context(bj::parse(R"({"a":{"b":[1,2]}})")),
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  }\n}");
  EXPECT_EQ(
      render_approval_context(bj::parse(
          R"({"items":[{"type":"run","data":{"code":"  x()  "}},{"op":"click","data":{"selector":"#a","value":"v"}},)"
          R"({"type":3,"url":"http://h"},{"type":"q","data":{"n":1}}]})")),
      "**操作 1** · `run`\n\n```js\nx()\n```\n\n"
      "**操作 2** · `click`\n选择器：`#a`　值：`v`\n\n"
      "**操作 3** · `?`\nURL：http://h\n\n"
      "**操作 4** · `q`\n`{\"n\":1}`\n");
  EXPECT_TRUE(answer_approves("  Approved!"));
  EXPECT_TRUE(answer_approves("APPROVE"));
  EXPECT_FALSE(answer_approves(""));
  EXPECT_FALSE(answer_approves("ok"));
}

class RecordingHub : public tools::approval::ApprovalHub {
 public:
  void approval_request_created(const tools::approval::ApprovalCreatedEvent&) override {}
  void approval_count_changed(std::uint32_t) override {}
};

class ToolApprovalHookTest : public ::testing::Test {
 protected:
  ToolApprovalHookTest()
      : pool_(db::DbPool::open((dir_ / "nolvaai.db").string(), db::PoolScope::Business)),
        rt_({.io_threads = 2, .blocking_threads = 2}) {
    services_.business_pool = pool_;
    services_.hub = std::make_shared<RecordingHub>();
    services_.approval_waiters = std::make_shared<tools::approval::ApprovalWaiters>();
    rt_.start();
  }

  PreToolContext ctx(std::string tool, std::optional<std::string> op) {
    PreToolContext c{.operation = std::move(op),
                     .tool_name = std::move(tool),
                     .identity_id = "me",
                     .conversation_id = std::string("c1"),
                     .params = params_,
                     .services = services_};
    c.approval_policy.trust_level = types::TrustLevel::Standard;
    c.risk_level = 1;
    c.risk_flags = 0x01;
    return c;
  }

  std::future<HookOutcome> start(const PreToolContext& c) {
    return asio::co_spawn(rt_.executor(), hook_.execute(c), asio::use_future);
  }

  // The id of the only pending request, once it exists.
  std::string pending_id() {
    std::string id;
    EXPECT_TRUE(nolva::testing::wait_until([&] {
      auto conn = pool_.get();
      auto rows = db::approval_requests::list_by_identity(*conn, "me", "pending", {}, 10, 0);
      if (rows.size() != 1 || !services_.approval_waiters->contains(rows[0].id)) return false;
      id = rows[0].id;
      return true;
    }));
    return id;
  }

  void answer(const std::string& id, const std::string& response) {
    auto conn = pool_.get();
    ASSERT_TRUE(db::approval_requests::respond(*conn, id, response));
    services_.approval_waiters->fire_waiter(id, {"resolved", response});
  }

  std::int64_t request_count() {
    auto conn = pool_.get();
    return *conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM approval_requests");
  }

  testing::TempDir dir_;
  db::DbPool pool_;
  HookServices services_;
  bj::value params_ = bj::parse(R"({"items":[{"type":"write","data":{"path":"a"}}]})");
  ToolApprovalHook hook_;
  runtime::Runtime rt_;
};

TEST_F(ToolApprovalHookTest, ApprovedAnswerRunsTheToolAndTheCardDescribesTheCall) {
  const auto call = ctx("file_ops", "write");  // outlives the hook's run
  auto outcome = start(call);
  const std::string id = pending_id();
  {
    auto conn = pool_.get();
    const auto row = db::approval_requests::get_by_id(*conn, id);
    EXPECT_EQ(row->title, "file_ops · write 调用审批");
    EXPECT_EQ(row->question, "是否允许 `file_ops · write` 执行？");
    EXPECT_EQ(row->kind, "tool_approval");
    EXPECT_EQ(row->context, "**操作 1** · `write`\n`{\"path\":\"a\"}`\n");
    ASSERT_TRUE(row->payload);
    EXPECT_EQ(bj::parse(*row->payload), (bj::value{{"toolName", "file_ops"}, {"args", params_}}));
    EXPECT_EQ(db::approval_scopes::get(*conn, id)->subject, "file_ops:write");
  }
  answer(id, "  Approve ");
  EXPECT_EQ(outcome.get(), HookOutcome::ok());
}

TEST_F(ToolApprovalHookTest, RefusalStopAndAllowedCalls) {
  const auto call = ctx("file_ops", std::nullopt);
  auto refused = start(call);
  const std::string id = pending_id();
  answer(id, " no thanks");
  const auto r = refused.get();
  EXPECT_EQ(r.kind, HookOutcome::Kind::Abort);
  EXPECT_TRUE(r.text.starts_with("用户拒绝执行 `file_ops`： no thanks。该操作**未执行**"));

  auto c = ctx("file_ops", std::nullopt);
  c.cancel = runtime::CancellationToken{};
  auto stopped = start(c);
  pending_id();
  c.cancel.cancel();
  EXPECT_EQ(stopped.get(), HookOutcome::abort("用户取消了本轮，审批中止"));

  const auto before = request_count();
  auto read = ctx("file_ops", std::nullopt);
  read.risk_level = 0;
  read.risk_flags = 0;
  EXPECT_EQ(run(rt_.executor(), hook_.execute(read)), HookOutcome::ok());
  EXPECT_EQ(request_count(), before);
}

TEST_F(ToolApprovalHookTest, UnattendedAndMissingServicesRefuseWithoutARequest) {
  auto unattended = ctx("file_ops", std::string("write"));
  unattended.unattended = true;
  const auto u = run(rt_.executor(), hook_.execute(unattended));
  EXPECT_TRUE(u.text.starts_with("工具 `file_ops · write` 需要人工审批,但当前是无人值守执行"));

  services_.hub.reset();
  EXPECT_EQ(run(rt_.executor(), hook_.execute(ctx("file_ops", std::nullopt))).text,
            "工具 `file_ops` 需要审批，但审批基础设施未注入（db/ws/waiters），已拒绝执行");
  EXPECT_EQ(request_count(), 0);
}

TEST_F(ToolApprovalHookTest, GrantsAllowInAModeAndMcpCallsAreJudgedLikeAnyOther) {
  {
    auto conn = pool_.get();
    db::approval_grants::create(*conn, "agr_1", "me", db::approval_grants::GrantScope::Conversation,
                                std::string("c1"), "file_ops:write", {}, {}, {});
  }
  auto granted = ctx("file_ops", std::string("write"));
  granted.approval_mode = domain::ApprovalMode::Ask;
  EXPECT_EQ(run(rt_.executor(), hook_.execute(granted)), HookOutcome::ok());
  granted.approval_mode.reset();  // without a mode grants are not consulted
  granted.unattended = true;
  EXPECT_EQ(run(rt_.executor(), hook_.execute(granted)).kind, HookOutcome::Kind::Abort);

  // An MCP call carries the outside-call bits, so the auto mode asks for it; whether
  // approved or not, it goes through the same decision as every tool.
  auto mcp = ctx("mcp_call", std::nullopt);
  mcp.approval_mode = domain::ApprovalMode::Auto;
  mcp.risk_flags = 0x42;
  mcp.unattended = true;
  EXPECT_EQ(run(rt_.executor(), hook_.execute(mcp)).kind, HookOutcome::Kind::Abort);
  EXPECT_EQ(request_count(), 0);
}

}  // namespace
}  // namespace nolva::agent::hooks
