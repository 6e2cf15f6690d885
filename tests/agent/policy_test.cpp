#include "agent/policy.hpp"

#include <gtest/gtest.h>

#include "agent/permissions.hpp"
#include "util/json.hpp"

namespace nolva::agent {
namespace {

using permissions::CallFacts;
using permissions::Decision;
using domain::ApprovalMode;
using policy::EffectivePolicy;
using types::ApprovalPolicy;
using types::ToolPermission;
using types::TrustLevel;

ApprovalPolicy make(TrustLevel t, std::vector<std::string> autos, std::vector<std::string> always,
                    std::optional<ApprovalMode> mode = {}) {
  return ApprovalPolicy{t, std::move(autos), std::move(always), mode};
}

TEST(PolicyResolve, FactoryDefinitionAndInheritance) {
  EXPECT_EQ(
      util::json::to_json_text(policy::resolve({}, {}, {}, {})),
      R"({"inner":{"trust_level":"trusted","auto_approve":[],"always_approve":[],"mode":null},)"
      R"("mode":null,"source":"Factory"})");

  const auto def = make(TrustLevel::Standard, {"skill_ops"}, {}, ApprovalMode::Ask);
  EXPECT_EQ(
      util::json::to_json_text(policy::resolve(std::string("d1"), {}, def, {})),
      R"({"inner":{"trust_level":"standard","auto_approve":["skill_ops"],"always_approve":[],)"
      R"("mode":"ask"},"mode":"ask","source":{"Definition":"d1"}})");
  EXPECT_EQ(util::json::to_json_text(policy::resolve({}, {}, def, {}).source), R"("Factory")");

  EffectivePolicy parent;
  parent.inner = make(TrustLevel::Restricted, {"a", "b"}, {"x"});
  parent.mode = ApprovalMode::Auto;
  const auto child = policy::resolve(
      std::string("d2"), {}, make(TrustLevel::Trusted, {"b", "c"}, {"y", "x"}, ApprovalMode::Plan),
      parent);
  EXPECT_EQ(child.inner.trust_level, TrustLevel::Restricted);
  EXPECT_EQ(child.inner.auto_approve, std::vector<std::string>{"b"});
  EXPECT_EQ(child.inner.always_approve, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(child.inner.mode);
  EXPECT_EQ(child.mode, ApprovalMode::Plan);
  EXPECT_EQ(util::json::to_json_text(child.source), R"({"InheritedFrom":"parent"})");
}

TEST(PolicyResolve, ModeOfAChildIsTheStricterOne) {
  struct Case {
    std::optional<ApprovalMode> parent, child, want;
  };
  for (const auto& c : {Case{ApprovalMode::Auto, ApprovalMode::Plan, ApprovalMode::Plan},
                        Case{ApprovalMode::Plan, ApprovalMode::Full, ApprovalMode::Plan},
                        Case{std::nullopt, ApprovalMode::Ask, ApprovalMode::Ask},
                        Case{ApprovalMode::Full, std::nullopt, ApprovalMode::Full},
                        Case{std::nullopt, std::nullopt, std::nullopt}}) {
    EffectivePolicy parent;
    parent.mode = c.parent;
    EXPECT_EQ(
        EffectivePolicy::inherit(parent, make(TrustLevel::Trusted, {}, {}, c.child), "p").mode,
        c.want);
  }
}

TEST(PolicyJson, RoundTripAndStrictSource) {
  const char* text =
      R"({"inner":{"trust_level":"standard","auto_approve":["skill_ops"],"always_approve":[],"mode":null},)"
      R"("mode":"ask","source":{"InheritedFrom":"run-1"}})";
  const auto p = util::json::read_json<EffectivePolicy>(text);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(util::json::to_json_text(*p), text);
  EXPECT_TRUE(util::json::read_json<EffectivePolicy>(R"({"inner":{},"source":{"Factory":null}})"));

  for (const auto& [json, error] : std::vector<std::pair<const char*, const char*>>{
           {R"({"source":"Factory"})", "missing field `inner`"},
           {R"({"inner":{}})", "missing field `source`"},
           {R"({"inner":{},"source":{"Definition":5}})", "invalid type"},
           {R"({"inner":{},"source":"Elsewhere"})", "unknown variant `Elsewhere`"},
           {R"({"inner":{},"mode":"Auto","source":"Factory"})", "unknown variant `Auto`"},
       }) {
    const auto r = util::json::read_json<EffectivePolicy>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
  }
}

TEST(SpawnContext, ReadsTheSnapshotAndFallsBackToTheConversation) {
  types::AgentContext ctx("conv", "me", nullptr);
  auto snapshot = util::json::write(policy::resolve({}, {}, {}, {}));
  ctx.metadata[std::string(policy::kPolicySnapshotKey)] = *snapshot;
  ctx.metadata["agent_id"] = "bot";
  ctx.metadata["is_unattended"] = true;
  auto spawn = policy::SpawnContext::from_context(ctx);
  EXPECT_TRUE(spawn.parent_policy);
  EXPECT_EQ(spawn.origin_conversation_id, "conv");
  EXPECT_EQ(spawn.parent_agent_id, "bot");
  EXPECT_TRUE(spawn.parent_unattended);

  ctx.metadata[std::string(policy::kPolicySnapshotKey)] = "not a policy";
  ctx.metadata["origin_conversation_id"] = "origin";
  spawn = policy::SpawnContext::from_context(ctx);
  EXPECT_FALSE(spawn.parent_policy);
  EXPECT_EQ(spawn.origin_conversation_id, "origin");
}

TEST(PermissionHit, EntryGrammar) {
  const std::optional<std::string> none;
  const std::optional<std::string> click = "click";
  const std::optional<std::string> nav = "navigate";
  using V = std::vector<std::string>;
  EXPECT_FALSE(permissions::hit(V{}, "browser_ops", none));
  EXPECT_TRUE(permissions::hit(V{"browser_ops"}, "browser_ops", click));
  EXPECT_TRUE(permissions::hit(V{"browser_ops"}, "browser_ops", none));
  EXPECT_TRUE(permissions::hit(V{"browser_ops:click, type"}, "browser_ops", click));
  EXPECT_FALSE(permissions::hit(V{"browser_ops:click, type"}, "browser_ops", nav));
  EXPECT_FALSE(permissions::hit(V{"browser_ops:click, type"}, "browser_ops", none));
  EXPECT_TRUE(permissions::hit(V{"browser_ops:"}, "browser_ops", nav));
  EXPECT_FALSE(permissions::hit(V{" browser_ops"}, "browser_ops", none));
}

TEST(PermissionDecision, TableOfCases) {
  const auto trusted = make(TrustLevel::Trusted, {}, {});
  const auto standard = make(TrustLevel::Standard, {}, {});
  const auto w = ToolPermission::Write;
  struct Case {
    const char* what;
    CallFacts call;
    ApprovalPolicy policy;
    std::optional<ApprovalMode> mode;
    std::vector<std::string> grants;
    Decision want;
  };
  const std::vector<Case> cases = {
      {"trusted write", {"t", {}, w, 1, false}, trusted, {}, {}, Decision::Allow},
      {"trusted elevated",
       {"t", {}, ToolPermission::Elevated, 0xA, false},
       trusted,
       {},
       {},
       Decision::NeedsApproval},
      {"standard write", {"t", {}, w, 1, false}, standard, {}, {}, Decision::NeedsApproval},
      {"standard read",
       {"t", {}, ToolPermission::ReadOnly, 0, false},
       standard,
       {},
       {},
       Decision::Allow},
      {"spends without auto",
       {"t", {}, ToolPermission::ReadOnly, 0, true},
       trusted,
       {},
       {},
       Decision::NeedsApproval},
      {"full 0x4A", {"t", {}, w, 0x4A, false}, trusted, ApprovalMode::Full, {}, Decision::Allow},
      {"full 0x22",
       {"t", {}, w, 0x22, false},
       trusted,
       ApprovalMode::Full,
       {},
       Decision::NeedsApproval},
      {"full 0x22 granted",
       {"t", {}, w, 0x22, false},
       trusted,
       ApprovalMode::Full,
       {"t"},
       Decision::Allow},
      {"auto 0x11", {"t", {}, w, 0x11, false}, trusted, ApprovalMode::Auto, {}, Decision::Allow},
      {"auto 0x12",
       {"t", {}, w, 0x12, false},
       trusted,
       ApprovalMode::Auto,
       {},
       Decision::NeedsApproval},
      {"always beats auto and grant",
       {"t", std::string("op"), w, 0, false},
       make(TrustLevel::Trusted, {"t"}, {"t:op"}),
       ApprovalMode::Full,
       {"t"},
       Decision::NeedsApproval},
      {"spending granted in auto",
       {"t", {}, w, 0x2A, true},
       trusted,
       ApprovalMode::Auto,
       {"t"},
       Decision::Allow},
      {"grants ignored without mode",
       {"t", {}, w, 1, false},
       standard,
       {},
       {"t"},
       Decision::NeedsApproval},
      {"plan asks for any flag",
       {"t", {}, w, 0x01, false},
       trusted,
       ApprovalMode::Plan,
       {},
       Decision::NeedsApproval},
      {"plan allows no flag",
       {"t", {}, ToolPermission::ReadOnly, 0, false},
       trusted,
       ApprovalMode::Plan,
       {},
       Decision::Allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permissions::decide_with_mode(c.call, c.policy, c.mode, c.grants), c.want) << c.what;
  }
}

}  // namespace
}  // namespace nolva::agent
