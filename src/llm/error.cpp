#include "llm/error.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace nolva::llm::error {

namespace {

// A quoted, escaped string as log lines show it.
std::string quoted(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

std::string display_of(LlmError::Kind kind, const std::string& text, std::uint64_t retry) {
  using K = LlmError::Kind;
  switch (kind) {
    case K::InvalidApiKey:
      return "Invalid API key: " + text;
    case K::QuotaExhausted:
      return "Quota exhausted: " + text;
    case K::InsufficientBalance:
      return "余额不足，请充值后重试 (HTTP 402)";
    case K::RateLimited:
      return fmt::format("Rate limited, retry after {}s", retry);
    case K::NetworkError:
      return "Network error: " + text;
    case K::InvalidResponse:
      return "Invalid response: " + text;
    case K::ModelNotFound:
      return "Model not found: " + text;
    case K::AllModelsUnavailable:
      return text;
    case K::PromptError:
      return "Prompt error: " + text;
  }
  return text;
}

const char* kind_name(LlmError::Kind kind) {
  using K = LlmError::Kind;
  switch (kind) {
    case K::InvalidApiKey:
      return "InvalidApiKey";
    case K::QuotaExhausted:
      return "QuotaExhausted";
    case K::InsufficientBalance:
      return "InsufficientBalance";
    case K::RateLimited:
      return "RateLimited";
    case K::NetworkError:
      return "NetworkError";
    case K::InvalidResponse:
      return "InvalidResponse";
    case K::ModelNotFound:
      return "ModelNotFound";
    case K::AllModelsUnavailable:
      return "AllModelsUnavailable";
    case K::PromptError:
      return "PromptError";
  }
  return "LlmError";
}

}  // namespace

LlmError::LlmError(Kind kind, std::string text, std::uint64_t retry_after_secs, std::string role)
    : Error(error_kind_of(kind), display_of(kind, text, retry_after_secs)),
      kind_(kind),
      text_(std::move(text)),
      retry_after_secs_(retry_after_secs),
      role_(std::move(role)) {}

ErrorKind LlmError::error_kind_of(Kind kind) {
  switch (kind) {
    case Kind::NetworkError:
      return ErrorKind::Network;
    case Kind::ModelNotFound:
      return ErrorKind::NotFound;
    case Kind::PromptError:
      return ErrorKind::InvalidInput;
    // A provider refusing our key is the provider's answer, not the caller's sign-in
    // failing: it must never read as a 401 of our own API.
    case Kind::InvalidApiKey:
    case Kind::QuotaExhausted:
    case Kind::InsufficientBalance:
    case Kind::RateLimited:
    case Kind::InvalidResponse:
    case Kind::AllModelsUnavailable:
      return ErrorKind::Provider;
  }
  return ErrorKind::Provider;
}

LlmError LlmError::rate_limited(std::uint64_t retry_after_secs) {
  return {Kind::RateLimited, {}, retry_after_secs};
}

LlmError LlmError::all_models_unavailable(std::string role, std::string detail) {
  return {Kind::AllModelsUnavailable, std::move(detail), 0, std::move(role)};
}

std::string LlmError::debug() const {
  switch (kind_) {
    case Kind::InsufficientBalance:
      return kind_name(kind_);
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after_secs: {} }}", retry_after_secs_);
    case Kind::AllModelsUnavailable:
      return fmt::format("AllModelsUnavailable {{ role: {}, detail: {} }}", quoted(role_),
                         quoted(text_));
    default:
      return fmt::format("{}({})", kind_name(kind_), quoted(text_));
  }
}

}  // namespace nolva::llm::error
