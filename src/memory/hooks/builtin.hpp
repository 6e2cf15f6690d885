#pragma once

// The built-in hooks that run after a completed turn of an agent that binds them: a
// metrics log line, the auto-compaction check and the follow-up suggestion. None blocks,
// none returns feedback. The suggestion is registered but asks no model while nothing
// consumes its answer.

#include <string>

#include "agent/hooks/types.hpp"

namespace nolva::memory::hooks {

inline constexpr std::size_t kCompactTokensPerMessage = 150;
inline constexpr std::size_t kCompactMessageThreshold = 40;
inline constexpr std::size_t kCompactTokenThreshold = 80'000;

class MetricsHook final : public agent::hooks::PostTurnHookCompat {
 public:
  std::string name() const override { return "business_metrics"; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat& ctx) override;
};

class AutoCompactCheckHook final : public agent::hooks::PostTurnHookCompat {
 public:
  std::string name() const override { return "auto_compact_check"; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat& ctx) override;
};

class PromptSuggestionHook final : public agent::hooks::PostTurnHookCompat {
 public:
  std::string name() const override { return "prompt_suggestion"; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat&) override {
    co_return std::nullopt;
  }
};

}  // namespace nolva::memory::hooks
