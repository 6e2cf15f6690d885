#pragma once

// The failure of every model call. Its display text (`what()`) is load-bearing: the service
// reports it to the model router, whose health tracking reads the markers "429", "rate limit",
// "402" and "quota" in it; it is also the call record's `error` field. `debug()` is the form
// written in log lines.

#include <cstdint>
#include <exception>
#include <string>

namespace nolva::llm::error {

class LlmError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    InvalidApiKey,
    QuotaExhausted,
    InsufficientBalance,
    RateLimited,
    NetworkError,
    InvalidResponse,
    ModelNotFound,
    AllModelsUnavailable,
    PromptError,
  };

  static LlmError invalid_api_key(std::string text) {
    return {Kind::InvalidApiKey, std::move(text)};
  }
  static LlmError quota_exhausted(std::string text) {
    return {Kind::QuotaExhausted, std::move(text)};
  }
  static LlmError insufficient_balance() { return {Kind::InsufficientBalance, {}}; }
  static LlmError rate_limited(std::uint64_t retry_after_secs);
  static LlmError network_error(std::string text) { return {Kind::NetworkError, std::move(text)}; }
  static LlmError invalid_response(std::string text) {
    return {Kind::InvalidResponse, std::move(text)};
  }
  static LlmError model_not_found(std::string text) {
    return {Kind::ModelNotFound, std::move(text)};
  }
  // `role` is the debug name of the role ("Chat"); only `detail` is displayed.
  static LlmError all_models_unavailable(std::string role, std::string detail);
  static LlmError prompt_error(std::string text) { return {Kind::PromptError, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text field of the kinds that have one; the detail of AllModelsUnavailable.
  const std::string& text() const { return text_; }
  std::uint64_t retry_after_secs() const { return retry_after_secs_; }
  const std::string& role() const { return role_; }

  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }
  std::string debug() const;

 private:
  LlmError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::uint64_t retry_after_secs_ = 0;
  std::string role_;
  std::string display_;
};

}  // namespace nolva::llm::error
