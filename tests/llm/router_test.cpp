// Role resolution along the fallback ladder and instance health, on a hand-driven UTC clock.

#include "llm/router.hpp"

#include <gtest/gtest.h>

namespace nolva::llm::router {
namespace {

using namespace instance;
using namespace std::chrono_literals;

struct FakeUtc {
  TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  ModelRouter::Clock clock() {
    return [this] { return now; };
  }
};

ModelInstance inst(std::string id, ModelSource source = ModelSource::Direct, bool enabled = true) {
  ModelInstance i;
  i.id = id;
  i.model_id = "model-" + id;
  i.enabled = enabled;
  i.source = source;
  return i;
}

RoleAssignment chain(std::string primary, std::vector<std::string> fallbacks = {}) {
  RoleAssignment a;
  a.primary = primary;
  a.active = primary;
  a.fallbacks = std::move(fallbacks);
  return a;
}

class RouterTest : public ::testing::Test {
 protected:
  FakeUtc utc;
  std::unique_ptr<ModelRouter> make(RouterTables t) {
    return std::make_unique<ModelRouter>(std::move(t), utc.clock());
  }
  static std::string resolved(const ModelRouter& r, ModelRole role) {
    const auto i = r.resolve(role);
    return i ? i->id : "error: " + i.error();
  }
};

TEST_F(RouterTest, RateLimitedPrimaryIsSkippedFor60sThenUsedAgain) {
  auto r = make({{inst("a"), inst("b")}, {{ModelRole::Chat, chain("a", {"b"})}}, {}});
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "a");
  r->report_error("a", error::LlmError::rate_limited(60));
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "b");
  utc.now += 60s - 1us;
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "b");
  utc.now += 1us;
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "a");
}

TEST_F(RouterTest, ErrorKindClassification) {
  using error::LlmError;
  struct Case {
    LlmError error;
    std::string status;
  };
  // The kind decides, whatever the text says: a network failure mentioning a quota or a
  // 429 stays a network failure.
  for (const auto& c :
       std::vector<Case>{{LlmError::rate_limited(60), "RateLimited"},
                         {LlmError::insufficient_balance(), "QuotaExhausted"},
                         {LlmError::quota_exhausted("x"), "QuotaExhausted"},
                         {LlmError::network_error("refused"), "NetworkError"},
                         {LlmError::network_error("HTTP 429 quota"), "NetworkError"},
                         {LlmError::invalid_response("rate limit"), "NetworkError"}}) {
    auto r = make({{inst("a")}, {}, {}});
    r->report_error("a", c.error);
    EXPECT_TRUE(debug_text(r->get_health().at("a")).starts_with(c.status)) << c.error.display();
  }
}

TEST_F(RouterTest, NetworkErrorCooldownIsStrictlyMoreThan30s) {
  auto r = make({{inst("a"), inst("b")}, {{ModelRole::Chat, chain("a", {"b"})}}, {}});
  r->report_error("a", error::LlmError::network_error("boom"));
  utc.now += 30s;
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "b");
  utc.now += 1ns;
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "a");
}

TEST_F(RouterTest, DisabledInstanceStaysDisabledWhateverIsReported) {
  auto r = make({{inst("off", ModelSource::Direct, false), inst("on")},
                 {{ModelRole::Chat, chain("off", {"on"})}},
                 {}});
  r->report_error("off", error::LlmError::network_error("boom"));
  utc.now += 31s;
  r->report_success("off");
  r->mark_probe_success("off");
  EXPECT_EQ(r->get_health().at("off"), ModelStatus(StatusDisabled{}));
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "on");
  EXPECT_EQ(r->get_instance("off")->error_count, 1u);
  EXPECT_EQ(r->get_instance("off")->success_count, 1u);
}

TEST_F(RouterTest, SuccessRecoversAnErroredInstance) {
  auto r = make({{inst("a")}, {{ModelRole::Chat, chain("a")}}, {}});
  r->report_error("a", error::LlmError::quota_exhausted("none left"));
  EXPECT_TRUE(resolved(*r, ModelRole::Chat)
                  .starts_with("error: 当前直连模型 model-a 不可用:余额不足 (402)"));
  r->report_success("a");
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "a");
}

TEST_F(RouterTest, RoleLadder) {
  auto r = make({{inst("chat"), inst("analysis"), inst("vision")},
                 {{ModelRole::Chat, chain("chat")},
                  {ModelRole::Analysis, chain("analysis")},
                  {ModelRole::Vision, chain("vision")}},
                 {}});
  EXPECT_EQ(resolved(*r, ModelRole::KnowledgeAnalysis), "analysis");
  EXPECT_EQ(resolved(*r, ModelRole::Assist), "chat");
  r->report_error("analysis", ModelRouter::Failure::QuotaExhausted, "quota");
  EXPECT_EQ(resolved(*r, ModelRole::KnowledgeAnalysis), "chat");
  r->report_error("vision", ModelRouter::Failure::QuotaExhausted, "quota");
  EXPECT_TRUE(resolved(*r, ModelRole::Vision).starts_with("error: Vision model unavailable"));
}

TEST_F(RouterTest, AnyInstanceStepKeepsTheSourceAndSkipsEmbeddingModels) {
  auto embed = inst("embed", ModelSource::Gateway);
  embed.capabilities = registry::kCapEmbedding;
  auto r = make({{inst("direct"), inst("gw1", ModelSource::Gateway), embed},
                 {{ModelRole::Chat, chain("gw1")}},
                 {}});
  r->report_error("gw1", ModelRouter::Failure::QuotaExhausted, "quota");
  EXPECT_EQ(resolved(*r, ModelRole::Chat),
            "error: 当前网关模型 model-gw1 不可用:余额不足 "
            "(402)。按配置不自动切换到直连模型;请稍后重试,或到 设置 → 模型 "
            "更换/添加同类型备用模型。");
  // In its own chain an embedding model is returned.
  ASSERT_TRUE(r->set_role_assignment(ModelRole::Assist, "embed", {}));
  EXPECT_EQ(resolved(*r, ModelRole::Assist), "embed");
}

TEST_F(RouterTest, FailureMessagesWithoutPreferredInstance) {
  EXPECT_EQ(resolved(*make({}), ModelRole::Chat),
            "error: No model instance configured for role Chat");
  auto r = make({{inst("a")}, {}, {}});
  r->report_error("a", ModelRouter::Failure::QuotaExhausted, "quota");
  EXPECT_EQ(resolved(*r, ModelRole::Assist),
            "error: All 1 model instance(s) currently unavailable for role Assist (rate-limited / "
            "errored / disabled)");
}

TEST_F(RouterTest, SetRoleAssignmentValidatesBeforeChanging) {
  auto r = make({{inst("a")}, {{ModelRole::Chat, chain("a")}}, {}});
  const auto before = r->get_role_assignments();
  EXPECT_EQ(r->set_role_assignment(ModelRole::Chat, "a", {"zz"}).error(),
            "Fallback instance zz does not exist");
  EXPECT_EQ(r->set_role_assignment(ModelRole::Chat, "nope", {}).error(),
            "Primary instance nope does not exist");
  EXPECT_EQ(r->get_role_assignments(), before);
  EXPECT_TRUE(r->set_role_assignment(ModelRole::Chat, "", {}));
  EXPECT_EQ(resolved(*r, ModelRole::Chat), "a");  // any-instance step
}

TEST_F(RouterTest, OutputLimitsFromTableThenCatalogue) {
  auto r = make(
      {{inst("a")}, {{ModelRole::Chat, chain("a")}}, {{"a", InstanceLimits{std::nullopt, 4096}}}});
  EXPECT_EQ(r->max_output_for_role(ModelRole::Chat), 4096u);
  EXPECT_EQ(r->max_output_for_instance("other", "no-such-model"), std::nullopt);
  const auto& [id, def] = *r->registry()->begin();
  EXPECT_EQ(r->max_output_for_instance("other", id), def.max_output_tokens);
}

}  // namespace
}  // namespace nolva::llm::router

#include "llm/router_build.hpp"

namespace nolva::llm::router {
namespace {

config::ModelInstanceConfig setting(std::string id, std::string model, config::ModelSource mode,
                                    std::optional<std::string> api_base = std::nullopt) {
  config::ModelInstanceConfig s;
  s.id = std::move(id);
  s.model_id = std::move(model);
  s.mode = mode;
  s.api_base = std::move(api_base);
  s.enabled = true;
  s.api_key = "own-key";
  return s;
}

TEST(RouterBuild, BaseUrlsGatewayOverrideAndLimits) {
  using config::ModelSource;
  auto effective = registry::builtin_models();
  // A gateway overlay row for a built-in model must not move a direct instance.
  effective.at("gpt-5.4").default_api_base = "https://gateway.example/v1";
  effective.at("claude-opus-4-7").default_api_base = "https://gateway.example";

  auto limited = setting("limited", "unknown-model", ModelSource::Direct, "");
  limited.context_window = 0;
  limited.max_output_tokens = 8192;
  std::vector<config::ModelInstanceConfig> settings{
      setting("direct", "gpt-5.4", ModelSource::Direct),
      setting("gw-openai", "gpt-5.4", ModelSource::Gateway),
      setting("gw-anthropic", "claude-opus-4-7", ModelSource::Gateway),
      limited,
      setting("dup", "a", ModelSource::Direct),
      setting("dup", "b", ModelSource::Direct),
  };
  config::GatewayConfig gateway{true, "  https://gw.example//  ", "gw-key"};
  const auto t = build_tables(settings, {}, gateway, effective);
  ModelRouter r(t);
  EXPECT_EQ(r.get_instance("direct")->api_base, "https://api.openai.com/v1");
  EXPECT_EQ(r.get_instance("direct")->api_key, "own-key");
  EXPECT_EQ(r.get_instance("gw-openai")->api_base, "https://gw.example/v1");
  EXPECT_EQ(r.get_instance("gw-openai")->api_key, "gw-key");
  EXPECT_EQ(r.get_instance("gw-anthropic")->api_base, "https://gw.example");
  EXPECT_EQ(r.get_instance("limited")->api_base, "");
  EXPECT_EQ(r.get_instance("dup")->model_id, "b");
  ASSERT_TRUE(t.limits.contains("limited"));
  EXPECT_FALSE(t.limits.at("limited").context_window);
  EXPECT_EQ(t.limits.at("limited").max_output_tokens, 8192u);
  EXPECT_EQ(t.roles.size(), 5u);

  gateway.gateway_api_key = "  ";
  const auto untouched = build_tables(settings, {}, gateway, effective);
  EXPECT_EQ(untouched.instances[1].api_key, "own-key");
}

TEST(RouterBuild, ReloadResetsHealth) {
  auto s = setting("a", "gpt-5.4", config::ModelSource::Direct);
  ModelRouter r(build_tables({s}, {}, {}, registry::builtin_models()));
  r.report_error("a", ModelRouter::Failure::QuotaExhausted, "quota");
  reload_from_account(r, {s}, {}, {});
  EXPECT_EQ(r.get_health().at("a"), instance::ModelStatus(instance::StatusAvailable{}));
  EXPECT_EQ(r.get_instance("a")->error_count, 0u);
}

}  // namespace
}  // namespace nolva::llm::router
