#include "llm/error.hpp"

#include <gtest/gtest.h>

namespace nolva::llm::error {
namespace {

TEST(LlmError, DisplayAndDebugTexts) {
  struct Case {
    LlmError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {LlmError::invalid_api_key(""), "Invalid API key: ", R"(InvalidApiKey(""))"},
      {LlmError::quota_exhausted("q"), "Quota exhausted: q", R"(QuotaExhausted("q"))"},
      {LlmError::insufficient_balance(), "余额不足，请充值后重试 (HTTP 402)",
       "InsufficientBalance"},
      {LlmError::rate_limited(60), "Rate limited, retry after 60s",
       "RateLimited { retry_after_secs: 60 }"},
      {LlmError::network_error("say \"x\""), "Network error: say \"x\"",
       R"(NetworkError("say \"x\""))"},
      {LlmError::invalid_response("r"), "Invalid response: r", R"(InvalidResponse("r"))"},
      {LlmError::model_not_found("m"), "Model not found: m", R"(ModelNotFound("m"))"},
      {LlmError::all_models_unavailable("Chat", "no instance for Chat"), "no instance for Chat",
       R"(AllModelsUnavailable { role: "Chat", detail: "no instance for Chat" })"},
      {LlmError::prompt_error("p"), "Prompt error: p", R"(PromptError("p"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The router classifies instance health by words in the display text; these markers are the
// contract between the protocols and the router.
TEST(LlmError, DisplayCarriesRouterMarkers) {
  EXPECT_NE(LlmError::rate_limited(30).display().find("Rate limit"), std::string::npos);
  EXPECT_NE(LlmError::insufficient_balance().display().find("402"), std::string::npos);
  EXPECT_EQ(LlmError::invalid_api_key("").display().find("quota"), std::string::npos);
  EXPECT_NE(LlmError::network_error("HTTP 400: insufficient_quota").display().find("quota"),
            std::string::npos);
  const auto e = LlmError::all_models_unavailable("Vision", "D");
  EXPECT_EQ(e.role(), "Vision");
  EXPECT_EQ(e.kind(), LlmError::Kind::AllModelsUnavailable);
}

}  // namespace
}  // namespace nolva::llm::error
