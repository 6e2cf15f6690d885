// What the chat tells the user about a failed turn, and when a resting chat model may be
// tried again, on a hand-driven clock.
#include "api/chat/failures.hpp"

#include <gtest/gtest.h>

#include "llm/error.hpp"
#include "llm/router.hpp"

namespace nolva::api::chat {
namespace {

using namespace llm::instance;
using namespace std::chrono_literals;
using llm::router::ModelRouter;

TEST(TurnFailureTest, ModelErrorsAreShownInShortChineseNeverRaw) {
  struct Case {
    std::string raw;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"尚未配置模型。请前往 设置 → 模型 添加并启用一个模型实例。", "no_model"},
      {"模型调用失败: Invalid API key: {\"error\":{\"message\":\"bad key\"}}", "invalid_api_key"},
      {"模型调用失败: Quota exhausted: {\"error\":\"insufficient_quota\"}", "quota"},
      {"模型调用失败: 余额不足，请充值后重试 (HTTP 402)", "insufficient_balance"},
      {"模型调用失败: Rate limited, retry after 60s", "rate_limited"},
      {"模型调用失败: Network error: Couldn't connect to server", "network"},
      {"模型调用失败: Invalid response: expected value at line 1", "invalid_response"},
      {"模型调用失败: Model not found: gpt-x", "model_not_found"},
      {"模型调用失败: Prompt error: too long", "prompt_error"},
      {"模型调用失败: 当前直连模型 m 不可用:已禁用。按配置不自动切换到平台网关模型;",
       "model_disabled"},
      {"所有模型实例当前不可用（限流 / 出错 / 已禁用）。", "unavailable"},
      {"模型调用超时（60秒），请稍后重试", "timeout"},
      {"模型调用失败: {\"detail\":\"Internal Server Error\"}", "other"},
      {"模型调用失败: curl: (7) Failed to connect", "other"},
  };
  for (const auto& c : cases) {
    const auto f = describe_turn_failure(c.raw, std::nullopt);
    EXPECT_EQ(f.kind, c.kind) << c.raw;
    EXPECT_EQ(f.text.find('{'), std::string::npos) << c.raw;
    EXPECT_EQ(f.text.find("error"), std::string::npos) << c.raw;
    EXPECT_FALSE(f.retry_at_ms) << c.raw;
  }
}

TEST(TurnFailureTest, ARestingModelSaysWhyAndWhenItCanBeTriedAgain) {
  const ModelRest resting{5000, "Network error: refused"};
  struct Case {
    std::string raw;
    std::optional<ModelRest> rest;
    std::string kind;
  };
  const std::vector<Case> cases = {
      // The call that just failed sent the model to rest.
      {"模型调用失败: Network error: refused", resting, "network"},
      {"模型调用失败: Invalid API key: {}", ModelRest{5000, "Invalid API key: {}"},
       "invalid_api_key"},
      // Calls while it rests: the router's words, with the cause when it names one.
      {"模型调用失败: 当前直连模型 m 不可用:网络错误 — Network error: refused。请稍后重试", resting,
       "cooldown"},
      {"模型调用失败: 当前直连模型 m 不可用:网络错误 — Invalid API key: {\"error\":1}。按配置",
       resting, "invalid_api_key"},
      {"所有模型实例当前不可用（限流 / 出错 / 已禁用）。", ModelRest{5000, "Invalid API key: x"},
       "invalid_api_key"},
      {"All 1 model instance(s) currently unavailable for role Chat (rate-limited / errored)",
       resting, "cooldown"},
  };
  for (const auto& c : cases) {
    const auto f = describe_turn_failure(c.raw, c.rest);
    EXPECT_EQ(f.kind, c.kind) << c.raw;
    EXPECT_EQ(f.retry_at_ms, 5000) << c.raw;
    EXPECT_EQ(f.text.find("refused"), std::string::npos) << c.raw;
  }
}

TEST(TurnFailureTest, RestFollowsTheChatModelsCooldown) {
  TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  ModelInstance a;
  a.id = "a";
  a.model_id = "m";
  RoleAssignment chat;
  chat.primary = chat.active = "a";
  ModelRouter router({{a}, {{ModelRole::Chat, chat}}, {}}, [&] { return now; });
  EXPECT_FALSE(chat_model_rest(router));  // usable now

  router.report_error("a", llm::error::LlmError::network_error("refused"));
  const auto rest = chat_model_rest(router);
  ASSERT_TRUE(rest && rest->retry_at_ms);
  EXPECT_EQ(rest->last_error, "Network error: refused");
  const auto error_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_GT(*rest->retry_at_ms, error_ms + 30'000);
  EXPECT_LE(*rest->retry_at_ms, error_ms + 31'000);
  now += 31s;
  EXPECT_FALSE(chat_model_rest(router));

  router.report_error("a", llm::error::LlmError::quota_exhausted("none"));
  const auto exhausted = chat_model_rest(router);
  ASSERT_TRUE(exhausted);
  EXPECT_FALSE(exhausted->retry_at_ms);  // waiting does not help
}

}  // namespace
}  // namespace nolva::api::chat
