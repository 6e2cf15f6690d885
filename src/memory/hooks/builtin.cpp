#include "memory/hooks/builtin.hpp"

#include "log/logging.hpp"

namespace nolva::memory::hooks {

namespace {
auto log() { return logging::get("agent::hooks::builtin"); }
}  // namespace

boost::asio::awaitable<std::optional<std::string>> MetricsHook::execute(
    const agent::hooks::PostTurnContextCompat& ctx) {
  log()->info("PostTurn metrics recorded session={} turn={} message_count={}", ctx.session_id,
              ctx.turn, ctx.messages.size());
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> AutoCompactCheckHook::execute(
    const agent::hooks::PostTurnContextCompat& ctx) {
  const std::size_t n = ctx.messages.size();
  const std::size_t estimate = n * kCompactTokensPerMessage;
  if (n > kCompactMessageThreshold || estimate > kCompactTokenThreshold) {
    log()->info(
        "Auto-compact threshold reached — will compact on next turn session={} msg_count={} "
        "estimated_tokens={}",
        ctx.session_id, n, estimate);
  }
  co_return std::nullopt;
}

}  // namespace nolva::memory::hooks
