#pragma once

// The failure of every model call. Its kind tells the model router's health tracking what
// happened (rate limit, exhausted quota, anything else); its display text (`what()`) is the
// call record's `error` field. `debug()` is the form written in log lines.

#include <cstdint>
#include <string>

#include "error/error.hpp"

namespace nolva::llm::error {

class LlmError : public Error {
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
  // The general kind of a model-call kind.
  static ErrorKind error_kind_of(Kind kind);
  // The text field of the kinds that have one; the detail of AllModelsUnavailable.
  const std::string& text() const { return text_; }
  std::uint64_t retry_after_secs() const { return retry_after_secs_; }
  const std::string& role() const { return role_; }

  // The display text (what()).
  const std::string& display() const { return message(); }
  std::string debug() const;

 private:
  LlmError(Kind kind, std::string text, std::uint64_t retry_after_secs = 0, std::string role = {});

  Kind kind_;
  std::string text_;
  std::uint64_t retry_after_secs_ = 0;
  std::string role_;
};

}  // namespace nolva::llm::error
