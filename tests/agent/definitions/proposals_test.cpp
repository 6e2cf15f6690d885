#include <gtest/gtest.h>

#include "agent/definitions/blueprint.hpp"
#include "agent/definitions/config_patch.hpp"
#include "util/json.hpp"

namespace nolva::agent::blueprint {
namespace {

const std::string kPrompt(60, 'p');

BlueprintSpec valid_spec() {
  BlueprintSpec s;
  s.slug = "Order-Bot";
  s.name = "订单助手";
  s.kind = BlueprintKind::Resident;
  s.system_prompt = kPrompt;
  s.tools = {"browser_ops:navigate", "knowledge_ops"};
  return s;
}

std::vector<std::string> errors_of(const BlueprintSpec& s, const KnownTools* known = nullptr,
                                   std::string_view identity = "3f2a9c1e-77aa") {
  auto r = s.validate(identity, known);
  return r ? std::vector<std::string>{} : r.error();
}

TEST(BlueprintSpec, ReadsAliasesAndRoundTrips) {
  auto spec = json::read_text<BlueprintSpec>(
      R"({"slug":"a","name":"n","kind":"reactive","systemPrompt":"p","tools":[]})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->kind, BlueprintKind::Resident);
  const std::string text = util::json::to_json_text(*spec);
  EXPECT_EQ(text,
            R"({"slug":"a","name":"n","description":null,"kind":"resident","systemPrompt":"p",)"
            R"("modelRole":"chat","tools":[],"taskTypes":[],)"
            R"("runtime":{"maxTurns":null,"timeoutMs":null,"pollIntervalSecs":null},)"
            R"("rpcMaxConcurrent":1,"ephemeral":false})");
  EXPECT_EQ(json::read_text<BlueprintSpec>(text).value(), *spec);
  EXPECT_EQ(json::read_text<BlueprintSpec>(R"({"slug":"a","name":"n","kind":"x"})").error(),
            "unknown variant `x`, expected one of `one_shot`, `task`, `reactive`, `resident`");
  EXPECT_EQ(json::read_text<BlueprintSpec>(R"({"slug":"a","name":"n","kind":"task"})").error(),
            "missing field `systemPrompt`");
}

TEST(BlueprintSpec, ValidNormalizesAndNamesTheAgent) {
  auto s = valid_spec();
  s.description = "  ";
  s.tools = {" knowledge_ops "};
  const auto v = s.validate("3f2a9c1e-77aa", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->agent_id, "wizard_3f2a9c1e_order_bot");
  EXPECT_EQ(v->spec.slug, "order_bot");
  EXPECT_EQ(v->spec.description, "");
  EXPECT_EQ(v->spec.tools, std::vector<std::string>{"knowledge_ops"});
  EXPECT_EQ(s.validate("abc", nullptr)->agent_id, "wizard_abc_order_bot");
}

TEST(BlueprintSpec, EveryRuleReportsInOrder) {
  struct Case {
    std::function<void(BlueprintSpec&)> change;
    std::vector<std::string> errors;
  };
  const std::string forbidden =
      R"(["subagent_ops", "subagent_blueprint", "subagent_config", "approval_ops"])";
  const std::vector<Case> cases = {
      {[](auto& s) { s.slug = " ab "; }, {}},
      {[](auto& s) { s.slug = "a"; },
       {"slug 'a' 不合法：必须是 2-32 个字符，仅允许小写字母/数字/下划线，不能以数字开头"}},
      {[](auto& s) { s.slug = "9lives"; },
       {"slug '9lives' 不合法：必须是 2-32 个字符，仅允许小写字母/数字/下划线，不能以数字开头"}},
      {[](auto& s) { s.slug = std::string(32, 'a'); }, {}},
      {[](auto& s) { s.name = "名"; }, {"name 长度 1 不在 [2, 50] 字符范围内"}},
      {[](auto& s) { s.system_prompt = std::string(49, 'x') + "  "; },
       {"system_prompt 长度 49 不在 [50, 8000] 字符范围内"}},
      {[](auto& s) { s.description = std::string(501, 'd'); }, {"description 过长：501 > 500"}},
      {[](auto& s) { s.tools = {}; }, {"tools 不能为空（至少 1 个工具）"}},
      {[&](auto& s) { s.tools = {"subagent_config:propose_update"}; },
       {"tool 'subagent_config:propose_update' 在禁用名单内（" + forbidden +
        "）：防止嵌套 spawn / 自批准等失控行为"}},
      {[](auto& s) {
         s.task_types = {"rpc.a", "internal.", " internal.x", "order.created"};
       },
       {"task_types 不要写 rpc.* —— 系统会按 agent_id 自动注入 rpc.<id>",
        "task_type ' internal.x' 前缀不在白名单 [\"internal.\"] 内（业务事件需要管理员通过 JSON "
        "文件配置）",
        "task_type 'order.created' 前缀不在白名单 [\"internal.\"] 内（业务事件需要管理员通过 "
        "JSON 文件配置）"}},
      {[](auto& s) {
         s.runtime = {0, 999, 4};
         s.rpc_max_concurrent = 6;
       },
       {"runtime.max_turns = 0 超出范围 [1, 30]",
        "runtime.timeout_ms = 999 超出范围 [1000, 1200000]",
        "runtime.poll_interval_secs = 4 超出范围 [5, 86400]",
        "rpc_max_concurrent = 6 超出范围 [1, 5]"}},
      {[](auto& s) {
         s.runtime = {30, 1200000, 86400};
       },
       {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = valid_spec();
    cases[i].change(s);
    EXPECT_EQ(errors_of(s), cases[i].errors) << "case " << i;
  }
  auto one_shot = valid_spec();
  one_shot.kind = BlueprintKind::OneShot;
  one_shot.runtime.poll_interval_secs = 10;
  const auto e = errors_of(one_shot);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].starts_with("kind = task 不被 wizard 支持"));
  EXPECT_EQ(e[1], "runtime.poll_interval_secs 仅 Resident 类型可用");

  const KnownTools empty;
  EXPECT_EQ(errors_of(valid_spec(), &empty).size(), 2u);
  EXPECT_EQ(errors_of(valid_spec(), nullptr, "   "),
            std::vector<std::string>{"identity_id 缺失（内部错误）"});
}

TEST(BlueprintSpec, DefinitionAndPreview) {
  auto s = valid_spec();
  s.task_types = {"internal.order"};
  const auto v = s.validate("3f2a9c1e-77aa", nullptr).value();
  const auto def = v.spec.to_agent_definition(v.agent_id);
  EXPECT_EQ(def.runtime.max_turns, 15u);
  EXPECT_EQ(def.runtime.timeout_ms, 180000u);
  EXPECT_TRUE(def.runtime.auto_restart);
  EXPECT_EQ(def.runtime.dispatch_mode, "task");
  EXPECT_EQ(def.subscriptions,
            std::vector<DispatchSubscription>{DispatchSubscription::for_type("internal.order")});
  EXPECT_EQ(def.metadata.at("created_by"), "subagent_blueprint_wizard");
  EXPECT_TRUE(def.validate());

  const std::string preview = v.spec.render_preview(v.agent_id);
  EXPECT_TRUE(preview.starts_with(
      "## 创建 SubAgent：订单助手\n\n- **agent_id**: `wizard_3f2a9c1e_order_bot`\n"));
  EXPECT_NE(
      preview.find(
          "- **业务订阅**: internal.order（外加自动注入的 `rpc.wizard_3f2a9c1e_order_bot`）\n"),
      std::string::npos);
  EXPECT_NE(preview.find("- **运行时**: max_turns=15, timeout_ms=180000\n"), std::string::npos);
  EXPECT_TRUE(preview.ends_with(kPrompt + "\n```\n"));
}

TEST(ConfigPatch, Validation) {
  using patch::SubagentConfigPatch;
  struct Case {
    const char* json;
    SubAgentType target;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"{}", SubAgentType::Resident, {"patch 至少要修改一个字段"}},
      {R"({"systemPrompt":null,"tools":null})",
       SubAgentType::Resident,
       {"patch 至少要修改一个字段"}},
      {R"({"runtime":{}})", SubAgentType::Resident, {"patch 至少要修改一个字段"}},
      {R"({"runtime":{"maxTurns":5}})", SubAgentType::Resident, {}},
      {R"({"tools":[]})", SubAgentType::Resident, {"tools 不能为空（至少 1 个工具）"}},
      {R"({"taskTypes":[]})", SubAgentType::Resident, {}},
      {R"({"runtime":{"pollIntervalSecs":5}})",
       SubAgentType::OneShot,
       {"runtime.poll_interval_secs 仅 Resident 类型可设，当前是 one_shot"}},
      {R"({"runtime":{"pollIntervalSecs":4}})",
       SubAgentType::Resident,
       {"runtime.poll_interval_secs = 4 超出范围 [5, 86400]"}},
      {R"({"taskTypes":["rpc.abc","internal.x","x.y"]})",
       SubAgentType::Resident,
       {"task_types 不要写 rpc.* —— 系统按 agent_id 自动维护 rpc.<id>",
        "task_type 'x.y' 前缀不在白名单 [\"internal.\"] 内（业务事件需管理员通过 JSON 配置）"}},
  };
  for (const auto& c : cases) {
    const auto p = json::read_text<SubagentConfigPatch>(c.json).value();
    const auto r = p.validate(c.target, nullptr);
    EXPECT_EQ(r ? std::vector<std::string>{} : r.error(), c.errors) << c.json;
  }
  EXPECT_EQ(json::read_text<patch::ProposeUpdateData>(R"({"patch":{}})").error(),
            "missing field `agent_id`");
}

TEST(ConfigPatch, ApplyIsIdempotentAndKeepsOneRpcSubscription) {
  SubAgentEntry entry = SubAgentEntry::make(true, "me", "Bot", "old");
  entry.updated_at = "then";
  entry.tools = {"a", "b"};
  entry.dispatch_subscriptions = {DispatchSubscription::for_type("internal.old")};

  patch::SubagentConfigPatch p;
  p.tools = std::vector<std::string>{"b", "a"};
  p.task_types = std::vector<std::string>{};
  p.runtime = patch::PatchRuntime{12, std::nullopt, 60};
  const std::string preview = p.render_preview("agent_x", entry);
  EXPECT_NE(preview.find("**tools**：当前 2 个 → 新 2 个\n\n"), std::string::npos);
  EXPECT_EQ(preview.find("新增"), std::string::npos);
  EXPECT_NE(preview.find("- 旧：`internal.old`\n- 新：（无）\n"), std::string::npos);
  EXPECT_NE(preview.find("- poll_interval_secs: (none) → 60\n"), std::string::npos);

  const auto first = patch::apply_patch_to_entry(entry, p);
  EXPECT_EQ(first, (patch::ApplyOutcome{false, true, true, true}));
  ASSERT_EQ(entry.dispatch_subscriptions.size(), 1u);
  EXPECT_EQ(entry.dispatch_subscriptions[0].task_types,
            std::vector<std::string>{"rpc." + entry.id});
  EXPECT_EQ(entry.dispatch_subscriptions[0].routing_strategy, RoutingStrategy::Exclusive);
  EXPECT_NE(entry.updated_at, "then");

  entry.updated_at = "later";
  EXPECT_EQ(patch::apply_patch_to_entry(entry, p), patch::ApplyOutcome{});
  EXPECT_EQ(entry.updated_at, "later");
}

}  // namespace
}  // namespace nolva::agent::blueprint
