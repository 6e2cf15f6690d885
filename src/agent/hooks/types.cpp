#include "agent/hooks/types.hpp"

namespace nolva::agent::hooks {

std::string_view TaskRunOutcome::label() const {
  static constexpr std::string_view kLabels[] = {"ok", "failed", "cancelled", "turn_limit",
                                                 "timeout"};
  return kLabels[static_cast<std::size_t>(kind)];
}

TaskRunOutcome outcome_from_run_result(const std::expected<std::string, std::string>& result) {
  using K = TaskRunOutcome::Kind;
  if (result) return {K::Ok, {}};
  const std::string& text = result.error();
  const auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("cancelled")) return {K::Cancelled, {}};
  if (has("timeout") || has("timed out")) return {K::Timeout, {}};
  if (has("turn limit") || has("max_turns")) return {K::TurnLimitReached, {}};
  return {K::Failed, text};
}

SpawnedPreTaskContext PreTaskContext::to_spawned() const {
  return SpawnedPreTaskContext{std::string(agent_def_id),
                               std::string(agent_instance_id),
                               std::string(identity_id),
                               instruction,
                               system_prompt,
                               metadata,
                               binding,
                               services,
                               dispatch_id,
                               continue_from};
}

SpawnedPostTaskContext PostTaskContext::to_spawned() const {
  return SpawnedPostTaskContext{std::string(agent_def_id),
                                std::string(agent_instance_id),
                                std::string(identity_id),
                                std::string(instruction),
                                messages,
                                result,
                                run_outcome,
                                binding,
                                services,
                                dispatch_id,
                                continue_from};
}

boost::asio::awaitable<HookOutcome> PostTurnAdapter::execute(const PerTurnContext& ctx) {
  const PostTurnContextCompat copy{std::string(ctx.session_id),
                                   std::string(ctx.identity_id),
                                   ctx.messages,
                                   ctx.agent_id,
                                   ctx.turn,
                                   ctx.cache_safe_params};
  auto feedback = co_await inner_->execute(copy);
  if (feedback) co_return HookOutcome::abort(std::move(*feedback));
  co_return HookOutcome::ok();
}

}  // namespace nolva::agent::hooks
