#include <mutex>

#include "agent/tools/meta/subagent_blueprint.hpp"
#include "agent/tools/meta/subagent_config.hpp"
#include "db/approvals.hpp"
#include "support.hpp"

namespace nolva::agent::tools {
namespace {

namespace bj = boost::json;
namespace requests = db::approval_requests;
using meta::testing::context;

// The orchestrator's registry in memory; spawn registers the entry as it is.
class FakeOrchestrator : public orchestration::SubagentOrchestrator {
 public:
  explicit FakeOrchestrator(std::shared_ptr<const definition::AgentDefinitionRegistry> defs)
      : defs_(std::move(defs)) {}

  std::vector<SubAgentEntry> entries() const override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::optional<SubAgentEntry> find(std::string_view id) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }
  bool modify(std::string_view id, const std::function<void(SubAgentEntry&)>& change) override {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e.id == id) {
        change(e);
        return true;
      }
    }
    return false;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> spawn(
      SubAgentEntry entry) override {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    co_return entries_.back().id;
  }
  std::shared_ptr<const definition::AgentDefinitionRegistry> definitions() const override {
    return defs_;
  }
  void add(SubAgentEntry e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }

 private:
  mutable std::mutex mu_;
  std::vector<SubAgentEntry> entries_;
  std::shared_ptr<const definition::AgentDefinitionRegistry> defs_;
};

const std::string kPrompt =
    "你是一个订单跟进助手，负责检查每天新增的订单并把异常订单整理成清单提交给主人审阅，不做任何修改"
    "，也不联系任何客户。";

std::string spec_json(const std::string& tools = R"(["order_ops"])") {
  return R"({"slug":"order_watch","name":"订单跟进","kind":"resident","systemPrompt":")" + kPrompt +
         R"(","modelRole":"chat","tools":)" + tools + R"(,"rpcMaxConcurrent":1})";
}

class SubagentToolsTest : public meta::testing::ToolFixture {
 protected:
  SubagentToolsTest()
      : known_(subagent_blueprint::create_known_tools_ref()),
        slot_(std::make_shared<orchestration::OrchestratorSlot>()),
        defs_(definition::AgentDefinitionRegistry::load({})),
        orchestrator_(std::make_shared<FakeOrchestrator>(defs_)),
        blueprint_(pool_, hub_, known_),
        config_(pool_, hub_, slot_, known_, {dir_ / "agents"}) {
    known_->replace({"order_ops", "web_ops", "skill_ops"});
  }

  std::optional<requests::ApprovalRequest> row(const std::string& id) {
    auto conn = pool_.get();
    return requests::get_by_id(*conn, id);
  }
  std::vector<requests::ApprovalRequest> pending(const std::string& kind) {
    auto conn = pool_.get();
    return requests::list_pending_by_kind(*conn, "identity-0123456789", kind);
  }

  SubAgentEntry browser_worker() {
    auto e = defs_->to_subagent_entry("browser_worker", "identity-0123456789");
    EXPECT_TRUE(e) << e.error();
    e->id = "sa_browser_worker_1";
    return *e;
  }

  AgentContext ctx_ = context("identity-0123456789");
  std::shared_ptr<orchestration::KnownToolsSet> known_;
  std::shared_ptr<orchestration::OrchestratorSlot> slot_;
  std::shared_ptr<const definition::AgentDefinitionRegistry> defs_;
  std::shared_ptr<FakeOrchestrator> orchestrator_;
  subagent_blueprint::SubagentBlueprintOps blueprint_;
  subagent_config::SubagentConfigOps config_;
};

TEST_F(SubagentToolsTest, BlueprintProposalOnlyFilesAPendingApproval) {
  const auto r =
      call(blueprint_,
           R"({"items":[{"type":"propose","data":{"spec":)" + spec_json() +
               R"(,"user_intent":" 帮我盯订单 "}},{"type":"list_drafts","data":{"x":1}}]})",
           ctx_);
  ASSERT_FALSE(r.is_error) << r.content;
  const auto drafts = pending("subagent_blueprint");
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(r.content,
            "[0] 已提交 SubAgent 创建草稿（approval_id=" + d.id +
                ", 推算 agent_id=wizard_identity_order_watch）。请引导用户去「我的审批」页面点击"
                "「通过创建」。批准后 SubAgent 自动上线，结果会通过任务回包通知你。\n"
                "[1] 1 个未审批的 SubAgent 草稿");
  EXPECT_EQ(d.status, "pending");
  EXPECT_EQ(d.title, "创建 SubAgent：订单跟进");
  EXPECT_EQ(
      d.question,
      "确认创建 SubAgent「订单跟进」（agent_id=wizard_identity_order_watch）吗？通过后会立即上线"
      "（持久化到 <data_dir>/agents/）。");
  EXPECT_EQ(d.options, R"(["通过创建","拒绝"])");
  EXPECT_TRUE(d.context.starts_with("### 用户原始需求\n\n帮我盯订单\n\n---\n\n")) << d.context;
  auto spec = util::json::read_json<blueprint::BlueprintSpec>(*d.payload);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->slug, "order_watch");
  EXPECT_TRUE(orchestrator_->entries().empty());
  EXPECT_EQ(hub_->log().back(), "count 1");

  // Discarding: trimmed id, then again once it is no longer pending.
  const auto first =
      call(blueprint_,
           R"({"items":[{"type":"discard","data":{"approval_id":"  )" + d.id + R"( "}}]})", ctx_);
  EXPECT_EQ(first.content, "[0] 已取消草稿 " + d.id);
  EXPECT_EQ(row(d.id)->status, "cancelled");
  const auto again =
      call(blueprint_, R"({"items":[{"type":"discard","data":{"approval_id":")" + d.id + R"("}}]})",
           ctx_);
  EXPECT_EQ(again.content,
            "[0] Error: approval " + d.id + " 已经被处理（resolved / cancelled / expired）");
}

TEST_F(SubagentToolsTest, BlueprintRefusalsStoreNothing) {
  auto r = call(
      blueprint_,
      R"({"items":[{"type":"propose","data":{"spec":)" + spec_json(R"(["unknown_ops"])") + "}}]}",
      ctx_);
  EXPECT_TRUE(r.content.starts_with("[0] Error: blueprint 校验失败：\n- ")) << r.content;
  EXPECT_TRUE(r.content.ends_with(
      "\n（请修正后再 propose；rpc.<id> 不要写到 taskTypes，由系统自动注入。）"));
  EXPECT_TRUE(pending("subagent_blueprint").empty());

  r = call(blueprint_,
           R"({"items":[{"type":"propose","data":{"spec":)" + spec_json() +
               R"(}},{"type":"discard","data":{"approval_id":"apr_nope"}}]})",
           ctx_);
  EXPECT_EQ(r.content, "[1] Error: approval apr_nope not found");
  EXPECT_EQ(r.error_kind, types::ToolErrorKind::NotFound);
  EXPECT_EQ(pending("subagent_blueprint").size(), 1u);

  r = call(blueprint_, R"({"items":[{"type":"list_drafts"}]})", ctx_);
  EXPECT_EQ(r.content, "Error: 参数解析失败: items[0]: missing field `data`");
}

TEST_F(SubagentToolsTest, CommitSpawnsTheWizardAgentWithinTheQuota) {
  blueprint::BlueprintSpec spec = *util::json::read_json<blueprint::BlueprintSpec>(spec_json());
  auto id = runtime::testing::run(
      rt_.executor(), blueprint::commit::commit_blueprint(*orchestrator_, "identity-0123456789",
                                                          "apr_1", defs_, spec));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "wizard_identity_order_watch");
  const auto entry = orchestrator_->find(*id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->created_by, "wizard");
  EXPECT_EQ(entry->identity_id, "identity-0123456789");

  for (int i = 0; i < 7; ++i) {
    auto e = *entry;
    e.id = "wizard_identity_other" + std::to_string(i);
    orchestrator_->add(e);
  }
  spec.slug = "ninth";
  id = runtime::testing::run(
      rt_.executor(),
      blueprint::commit::commit_blueprint(*orchestrator_, "identity-9999", "apr_2", defs_, spec));
  EXPECT_EQ(id.error(),
            "wizard SubAgent quota exceeded for identity 'identity-9999': 8/8 active. "
            "请先在 SubAgent 管理页面归档不再使用的助手。");
}

TEST_F(SubagentToolsTest, ConfigNeedsTheOrchestratorAndListsItsEntries) {
  EXPECT_EQ(call(config_, R"({"items":[{"type":"list_editable","data":{}}]})", ctx_).content,
            "[0] Error: orchestrator 未就绪");
  slot_->set(orchestrator_);
  EXPECT_EQ(
      call(config_, R"({"items":[{"type":"list_editable","data":{}}]})", ctx_).content,
      "[0] 共 0 个 SubAgent 可改（`subagent_config.propose_update`）：\n\n（暂无可改 SubAgent）");
  orchestrator_->add(browser_worker());
  const auto r = call(config_, R"({"items":[{"type":"list_editable","data":{}}]})", ctx_);
  EXPECT_TRUE(
      r.content.starts_with("[0] 共 1 个 SubAgent 可改（`subagent_config.propose_update`）：\n\n1. "
                            "agent_id=sa_browser_worker_1 name=「"))
      << r.content;
}

TEST_F(SubagentToolsTest, HighRiskPatchWaitsForApprovalAndRuntimePatchAppliesAtOnce) {
  slot_->set(orchestrator_);
  const auto original = browser_worker();
  orchestrator_->add(original);

  auto r = call(config_,
                R"({"items":[{"type":"propose_update","data":{"agent_id":" sa_browser_worker_1 ",
                   "patch":{"tools":["web_ops"]}}}]})",
                ctx_);
  ASSERT_FALSE(r.is_error) << r.content;
  const auto drafts = pending("subagent_blueprint_update");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].resource_id, "sa_browser_worker_1");
  EXPECT_EQ(drafts[0].agent_name, original.name);
  EXPECT_TRUE(drafts[0].payload->starts_with(R"({"agent_id":"sa_browser_worker_1","patch":{)"));
  EXPECT_EQ(orchestrator_->find("sa_browser_worker_1")->tools, original.tools);

  r = call(config_,
           R"({"items":[{"type":"propose_update","data":{"agent_id":"sa_browser_worker_1",
              "patch":{"runtime":{"maxTurns":5}}}}]})",
           ctx_);
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_TRUE(
      r.content.starts_with("[0] SubAgent 'sa_browser_worker_1' runtime 配置已立即生效（runtime）"
                            "，已写入 "))
      << r.content;
  EXPECT_EQ(orchestrator_->find("sa_browser_worker_1")->config.max_turns, 5u);
  EXPECT_TRUE(hub_->log().back().starts_with(
      R"(agent_event {"type":"subagent_config_updated","agent_id":"sa_browser_worker_1","risk_level":"low","fields":["runtime"],"written_path":")"));
  EXPECT_EQ(pending("subagent_blueprint_update").size(), 1u);

  struct Case {
    std::string data;
    std::string content;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"agent_id":"sa_browser_worker_1","patch":{"runtime":{}}})",
            "[0] Error: patch 至少要修改一个字段（systemPrompt / tools / taskTypes / runtime.*）"},
           {R"({"agent_id":"  ","patch":{"tools":[]}})", "[0] Error: agent_id is required"},
           {R"({"agent_id":"ghost","patch":{"tools":[]}})",
            "[0] Error: SubAgent 'ghost' not found in registry"},
       }) {
    EXPECT_EQ(call(config_, R"({"items":[{"type":"propose_update","data":)" + c.data + "}]}", ctx_)
                  .content,
              c.content);
  }

  const auto other_kind = call(
      blueprint_, R"({"items":[{"type":"propose","data":{"spec":)" + spec_json() + "}}]}", ctx_);
  ASSERT_FALSE(other_kind.is_error);
  const auto blueprint_id = pending("subagent_blueprint")[0].id;
  EXPECT_EQ(
      call(config_,
           R"({"items":[{"type":"discard","data":{"approval_id":")" + blueprint_id + R"("}}]})",
           ctx_)
          .content,
      "[0] Error: approval " + blueprint_id +
          " 不是 subagent_blueprint_update 类型，不能用此工具 discard");
  EXPECT_EQ(
      call(config_,
           R"({"items":[{"type":"discard","data":{"approval_id":")" + drafts[0].id + R"("}}]})",
           ctx_)
          .content,
      "[0] 已取消修改草稿 " + drafts[0].id);
}

TEST(DescribeOutcome, NamesChangedPartsInOrder) {
  EXPECT_EQ(subagent_config::describe_outcome({}), std::vector<std::string>{"no-op"});
  EXPECT_EQ(subagent_config::describe_outcome({true, false, true, true}),
            (std::vector<std::string>{"system_prompt", "task_types", "runtime"}));
}

}  // namespace
}  // namespace nolva::agent::tools
