#include "agent/run/fork.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "agent/run/query_runner.hpp"
#include "agent/run/strand.hpp"
#include "log/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "util/ids.hpp"

namespace nolva::agent::fork {

namespace bj = boost::json;
using message::AgentMessage;

namespace {

auto log() { return logging::get("agent::fork"); }

// Ends at the first receive error (closed, or fell too far behind), then closes `done`.
boost::asio::awaitable<void> pump(
    runtime::BroadcastReceiver<AgentMessage> rx,
    std::shared_ptr<const std::function<void(const AgentMessage&)>> observer,
    std::shared_ptr<std::atomic<std::uint64_t>> tokens, runtime::Channel<bool> done) {
  for (;;) {
    auto next = co_await rx.receive();
    if (!next) {
      done.close();
      co_return;
    }
    if (observer) (*observer)(*next);
    if (auto hint = extract_token_hint(*next)) tokens->fetch_add(*hint);
  }
}

}  // namespace

std::string_view sandbox_name(ForkSandbox s) {
  switch (s) {
    case ForkSandbox::Full:
      return "Full";
    case ForkSandbox::ReadOnly:
      return "ReadOnly";
    case ForkSandbox::MemoryOnly:
      return "MemoryOnly";
  }
  return "Full";
}

std::string make_fork_id(std::string_view purpose) {
  return fmt::format("fork_{}_{}", purpose, util::uuid_v4().substr(0, 8));
}

std::vector<std::string> read_only_whitelist(const tools::ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& entry : registry.tool_catalogue()) {
    const auto& name = entry.at("name").as_string();
    const auto tool = registry.get(std::string_view(name));
    if (!tool) continue;
    const auto ops = tools::extract_operations(tool->parameters_schema());
    if (ops.empty()) {
      if (tool->op_permission(std::nullopt) == types::ToolPermission::ReadOnly) {
        out.emplace_back(name);
      }
      continue;
    }
    std::vector<std::string> allowed;
    for (const auto& op : ops) {
      if (tool->op_permission(op) == types::ToolPermission::ReadOnly) allowed.push_back(op);
    }
    if (allowed.empty()) continue;
    std::string e(name);
    e += ':';
    for (std::size_t i = 0; i < allowed.size(); ++i) e += (i ? "," : "") + allowed[i];
    out.push_back(std::move(e));
  }
  return out;
}

runner::RunnerConfig fork_config(ForkSandbox sandbox, const tools::ToolRegistry& tools,
                                 std::uint64_t max_turns) {
  runner::RunnerConfig c;
  c.policy = policy::EffectivePolicy{
      types::ApprovalPolicy{types::TrustLevel::Trusted, {}, {}, std::nullopt}, std::nullopt,
      policy::PolicySource{policy::PolicySource::Factory{}}};
  c.max_turns = max_turns;
  c.timeout_ms = kForkTimeoutMs;
  c.model_role = "Assist";
  switch (sandbox) {
    case ForkSandbox::Full:
      break;
    case ForkSandbox::ReadOnly:
      c.tool_whitelist = read_only_whitelist(tools);
      c.restrict_tools = true;
      c.max_permission = types::ToolPermission::ReadOnly;
      break;
    case ForkSandbox::MemoryOnly:
      c.tool_whitelist = {std::string(kMemoryTool)};
      c.restrict_tools = true;
      break;
  }
  return c;
}

std::optional<std::uint64_t> extract_token_hint(const AgentMessage& m) {
  const auto json = m.to_json();
  const auto* v = json.if_contains("tokens_used");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

namespace {

boost::asio::awaitable<std::expected<std::string, std::string>> run_fork(
    ForkedAgentParams params, runtime::CancellationToken caller_cancel) {
  const std::string fork_id = make_fork_id(params.purpose);
  log()->info("ForkedAgent starting fork_id={} purpose={} sandbox={}", fork_id, params.purpose,
              sandbox_name(params.sandbox));

  runner::QueryRunner runner;
  runner.model = params.model;
  runner.tools = params.tools;
  types::AgentContext ctx(params.conversation_id, params.identity_id, params.platform);
  ctx.metadata["forked_agent_id"] = fork_id;
  ctx.metadata["purpose"] = params.purpose;
  ctx.metadata["fork_sandbox"] = sandbox_name(params.sandbox);
  if (!params.manifest_summary.empty()) ctx.metadata["manifest_summary"] = params.manifest_summary;
  const runner::RunnerConfig config = fork_config(params.sandbox, *params.tools, params.max_turns);
  memory::WorkingMemory memory;
  memory.message_limit = 30;
  // A child: the caller's cancellation reaches the fork's run (and its tools) directly.
  const runtime::CancellationToken own_cancel = caller_cancel.child();
  runner::RunEvents events{message::RunChannel(kForkChannelCapacity)};
  auto tokens = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Channel<bool> pump_done(1);
  runtime::spawn(ex, pump(events.broadcast().subscribe(), params.observer, tokens, pump_done),
                 "agent::fork event pump");

  runner::RunInputs in{runner, ctx, memory, config, own_cancel, events, "zh-CN"};
  auto run = runner::run_query(params.prompt, in);
  auto raced = runtime::first_of(std::move(run), caller_cancel.cancelled());
  auto outcome = co_await std::move(raced);
  events.close();
  if (!outcome) {
    // The pump is left to drain on its own.
    own_cancel.cancel();
    co_return std::unexpected(fmt::format("ForkedAgent {} cancelled", fork_id));
  }
  co_await pump_done.receive();
  if (*outcome) {
    log()->info("ForkedAgent completed fork_id={} output_len={} tokens_used={}", fork_id,
                (*outcome)->size(), tokens->load());
  } else {
    log()->warn("ForkedAgent failed fork_id={} error={}", fork_id, outcome->error());
  }
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> run_forked_agent(
    ForkedAgentParams params, runtime::CancellationToken caller_cancel) {
  auto run = run_fork(std::move(params), std::move(caller_cancel));
  auto op = runner::on_own_strand(std::move(run));
  co_return co_await std::move(op);
}

}  // namespace nolva::agent::fork
