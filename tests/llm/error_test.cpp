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

// Boundaries and the router read the kind, never the display text. A provider refusing
// our key is a provider failure: it must not answer as a 401 of our own API.
TEST(LlmError, GeneralKinds) {
  struct Case {
    LlmError error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {LlmError::invalid_api_key("k"), ErrorKind::Provider},
      {LlmError::quota_exhausted("q"), ErrorKind::Provider},
      {LlmError::insufficient_balance(), ErrorKind::Provider},
      {LlmError::rate_limited(30), ErrorKind::Provider},
      {LlmError::network_error("n"), ErrorKind::Network},
      {LlmError::invalid_response("r"), ErrorKind::Provider},
      {LlmError::model_not_found("m"), ErrorKind::NotFound},
      {LlmError::all_models_unavailable("Chat", "d"), ErrorKind::Provider},
      {LlmError::prompt_error("p"), ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<const Error&>(c.error).kind(), c.kind) << c.error.display();
    EXPECT_EQ(c.error.message(), c.error.display());
  }
  const auto e = LlmError::all_models_unavailable("Vision", "D");
  EXPECT_EQ(e.role(), "Vision");
  EXPECT_EQ(e.kind(), LlmError::Kind::AllModelsUnavailable);
  EXPECT_EQ(LlmError::rate_limited(30).retry_after_secs(), 30u);
}

}  // namespace
}  // namespace nolva::llm::error
