#include "agent/run/query_runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "agent/definitions/registry.hpp"
#include "agent/run/chars.hpp"
#include "agent/run/compact.hpp"
#include "agent/run/coordinator.hpp"
#include "agent/run/llm_turn.hpp"
#include "agent/run/no_tool_turn.hpp"
#include "agent/run/prompt.hpp"
#include "agent/run/strand.hpp"
#include "agent/run/tool_dispatch.hpp"
#include "agent/run/tool_parse.hpp"
#include "agent/text.hpp"
#include "agent/tools/whitelist.hpp"
#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "util/json.hpp"

namespace nolva::agent::runner {

namespace bj = boost::json;
using namespace llm::types;
using message::AgentMessage;

namespace {

auto log() { return logging::get("agent::runner"); }
auto bootstrap_log() { return logging::get("agent::runner::bootstrap"); }

constexpr std::string_view kExitInterviewPrompt =
    "你已到达 max_turns 上限，必须立刻停止动作。\n不要调用任何工具，**只**返回如下 "
    "JSON（一个对象、无 "
    "markdown 包裹）：\n{\n\"status\": \"partial\" | \"complete\",\n\"completed\": "
    "[\"已做完的子目标，每条 ≤30 字\"],\n\"remaining\": [\"还没做的子目标，每条 ≤30 字\"],\n"
    "\"can_resume\": true | false,\n\"resume_payload\": { /* 续派需要的最少上下文：next_intent, "
    "skip[], start_url, ... */ },\n\"summary_md\": \"一段中文摘要给 Main Agent "
    "看，说明现在到哪了\"\n}\n- status=complete 表示任务实际已经做完，只是恰好碰到上限；"
    "can_resume=false。\n- status=partial 表示还有事要做；如果可以续派填 can_resume=true 并给 "
    "resume_payload。\n- resume_payload 越精简越好——Main Agent 会原样塞进下次 dispatch 的 data "
    "里。";

std::optional<std::vector<std::string>> string_array(const bj::value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

const std::string* first_text(const Message& m) {
  for (const auto& p : m.content) {
    if (const auto* t = std::get_if<TextPart>(&p)) return &t->text;
  }
  return nullptr;
}

void persist_surfaced_memories(AgentContext& ctx, const std::set<std::string>& surfaced) {
  if (surfaced.empty()) return;
  bj::array ids;
  for (const auto& id : surfaced) ids.emplace_back(id);
  ctx.metadata["already_surfaced_memories"] = std::move(ids);
}

// The agent the hooks act for: "forked_agent_id" when the key exists (a non-text value
// gives none), else "agent_id".
std::optional<std::string> hook_agent_id(const AgentContext& ctx) {
  if (ctx.meta("forked_agent_id")) return ctx.meta_string("forked_agent_id");
  return ctx.meta_string("agent_id");
}

// Runs the per-turn hooks bound to the run's agent definition, one after another;
// no outcome changes the run.
boost::asio::awaitable<void> fire_post_turn_hooks(RunInputs& in, std::uint64_t turns,
                                                  std::shared_ptr<const CacheSafeParams> cache) {
  const auto& r = in.runner;
  if (!r.agent_def_id || !r.hooks || !r.hook_services || !r.definitions) co_return;
  const auto* def = r.definitions->get(*r.agent_def_id);
  if (!def) {
    log()->debug("agent definition not found for per-turn hook lookup def_id={}", *r.agent_def_id);
    co_return;
  }
  if (def->hooks.empty()) co_return;
  const auto resolved = r.hooks->resolve(def->hooks);
  const auto agent_id = hook_agent_id(in.ctx);
  for (const auto& selected : resolved.per_turn) {
    const hooks::PerTurnContext hctx{in.ctx.conversation_id,
                                     in.ctx.identity_id,
                                     in.memory.messages,
                                     *selected.binding,
                                     *r.hook_services,
                                     *r.agent_def_id,
                                     agent_id,
                                     turns,
                                     cache};
    auto op = selected.hook->execute(hctx);
    const auto outcome = co_await std::move(op);
    if (outcome.kind == hooks::HookOutcome::Kind::Warn) {
      log()->debug("per-turn hook warned hook={} warn={}", selected.hook->name(), outcome.text);
    } else if (outcome.kind == hooks::HookOutcome::Kind::Abort) {
      log()->warn("per-turn hook failed hook={} error={} blocking={}", selected.hook->name(),
                  outcome.text, selected.hook->is_blocking());
      // A blocking hook's finding reaches the model with the conversation's next message.
      if (selected.hook->is_blocking() && r.hook_services->feedback) {
        r.hook_services->feedback->put(in.ctx.conversation_id,
                                       fmt::format("[{}] {}", selected.hook->name(), outcome.text));
      }
    }
  }
}

// The completed-turn wind-down: surfaced memories, cache-safe parameters, hooks.
boost::asio::awaitable<void> finish_completed_turn(RunInputs& in, const RunState& state,
                                                   std::uint64_t turns) {
  persist_surfaced_memories(in.ctx, state.surfaced_memories);
  auto cache = std::make_shared<const CacheSafeParams>(build_cache_safe(in, state));
  auto hooks = fire_post_turn_hooks(in, turns, std::move(cache));
  co_await std::move(hooks);
}

boost::asio::awaitable<std::string> finish_max_turns(RunInputs& in, const RunState& state,
                                                     std::uint64_t turns) {
  log()->warn("agent reached max turns limit max_turns={}", in.config.max_turns);
  in.events.publish(AgentMessage{message::StatusChange{"completed"}});
  auto wind_down = finish_completed_turn(in, state, turns);
  co_await std::move(wind_down);
  std::vector<Message> request = in.memory.messages;
  request.push_back(Message::system(std::string(kExitInterviewPrompt)));
  InferenceConfig config;
  config.temperature = 0.2f;
  config.max_tokens = 600;
  auto reply = co_await in.runner.model->send(in.config.model_role, request, config);
  if (reply && !trim_space(reply->content).empty()) co_return std::move(reply->content);
  if (reply) {
    log()->warn("exit interview returned empty content; falling back to memory scan");
  } else {
    log()->warn("exit interview LLM call failed; falling back to memory scan error={}",
                reply.error().what());
  }
  co_return fallback_exit_summary(in.memory.messages, in.config.max_turns);
}

boost::asio::awaitable<RunState> initialize(RunInputs& in, const std::string& user_text) {
  const auto& model = *in.runner.model;
  in.ctx.context_window = clamp_context_window(model.context_window_for_role(in.config.model_role));
  in.memory.messages.push_back(build_user_message(user_text, in.ctx));
  if (const auto& services = in.runner.hook_services; services && services->feedback) {
    const auto notes = services->feedback->take(in.ctx.conversation_id);
    auto& content = in.memory.messages.back().content;
    auto* text = notes.empty() || content.empty()
                     ? nullptr
                     : std::get_if<llm::types::TextPart>(&content.front());
    if (text != nullptr) {
      text->text += fmt::format("\n\n[Validator feedback on the previous answer]\n- {}",
                                fmt::join(notes, "\n- "));
    }
  }
  in.events.publish(AgentMessage{message::StatusChange{"running"}});

  RunState state;
  state.main_agent = !in.ctx.meta("agent_id") && !in.ctx.meta("forked_agent_id");
  // The memory prefetch starts here once the memory store exists; a run without it
  // simply has no recalled memories.
  if (in.memory.messages.size() >= 2 && state.main_agent && trim_space(user_text).size() >= 20) {
    auto detect = coordinator::detect_coordination_need(*in.runner.model, user_text);
    state.coordinator_mode = (co_await std::move(detect)).needs_coordination;
  }
  if (auto ids = string_array(in.ctx.meta("already_surfaced_memories"))) {
    state.surfaced_memories.insert(ids->begin(), ids->end());
  }
  // Turn-zero memory recall of a top-level run; the first prompt carries its block.
  if (state.main_agent && in.runner.hook_services && in.runner.hook_services->memory_recall) {
    std::vector<Message> history(in.memory.messages.begin(), in.memory.messages.end() - 1);
    auto recall = in.runner.hook_services->memory_recall(
        in.ctx.identity_id, user_text, std::move(history),
        std::vector<std::string>(state.surfaced_memories.begin(), state.surfaced_memories.end()));
    auto recalled = co_await std::move(recall);
    if (recalled && !recalled->block.empty()) {
      state.surfaced_memories.insert(recalled->surfaced_ids.begin(), recalled->surfaced_ids.end());
      state.recalled_memories = std::move(recalled->block);
    }
  }
  state.tools = tools_prepare(in.runner, in.config);
  state.inference.tools = state.tools.schemas;
  state.inference.temperature = 0.7f;
  const auto max_out = model.max_output_for_role(in.config.model_role);
  state.inference.max_tokens = max_out && *max_out != 0 ? *max_out : kDefaultMaxTokens;
  state.turn_limit =
      in.config.max_turns == 0 ? std::numeric_limits<std::uint64_t>::max() : in.config.max_turns;
  co_return state;
}

}  // namespace

std::uint64_t clamp_context_window(std::optional<std::uint32_t> window) {
  if (!window || *window == 0) return kDefaultContextWindow;
  return std::clamp<std::uint64_t>(*window, kMinContextWindow, kMaxContextWindow);
}

Message build_user_message(const std::string& text, const AgentContext& ctx) {
  const auto notes = string_array(ctx.meta("attachment_annotations"));
  if (!notes || notes->empty()) return Message::user(text);
  return Message::user(fmt::format("{}\n\n{}", text, fmt::join(*notes, "\n")));
}

std::string fallback_exit_summary(const std::vector<Message>& messages, std::uint64_t max_turns) {
  std::optional<std::string> narration;
  for (auto it = messages.rbegin(); it != messages.rend() && !narration; ++it) {
    const auto* text = first_text(*it);
    if (!text) continue;
    const auto trimmed = trim_space(*text);
    if (!trimmed.empty()) narration = std::string(trimmed);
  }
  if (!narration) {
    bj::object o{
        {"status", "partial"},
        {"completed", bj::array{}},
        {"remaining", bj::array{"unknown"}},
        {"can_resume", false},
        {"resume_payload", bj::object{}},
        {"summary_md", fmt::format("Agent reached max_turns={} and produced no exit summary (LLM "
                                   "returned empty). Memory had no assistant text either. Please "
                                   "review subagent logs.",
                                   max_turns)}};
    return util::json::dump(o);
  }
  std::string escaped;
  for (char c : *narration) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  const std::string_view prepared = first_chars(escaped, 500);
  // The narration goes in as prepared, without further escaping: the summary is a
  // best-effort text for a human, as the fixed layout of this object demands.
  return fmt::format(
      "{{\"status\":\"partial\",\"completed\":[],\"remaining\":[\"unknown — exit interview "
      "unavailable\"],\"can_resume\":false,\"resume_payload\":{{}},\"summary_md\":\"Agent reached "
      "max_turns={} without a structured exit summary. Last narration: {}\"}}",
      max_turns, prepared);
}

PreparedTools tools_prepare(const QueryRunner& runner, const RunnerConfig& config) {
  PreparedTools out;
  if (!config.tool_whitelist.empty() || config.restrict_tools) {
    out.whitelist.emplace();
    for (const auto& raw : config.tool_whitelist) {
      const auto entry = tools::parse_whitelist_entry(raw);
      WhitelistItem item{std::string(entry.tool), std::nullopt};
      if (entry.ops) item.ops.emplace(entry.ops->begin(), entry.ops->end());
      out.whitelist->push_back(std::move(item));
    }
  }
  std::optional<std::vector<std::string>> raw;
  if (!config.tool_whitelist.empty()) raw = config.tool_whitelist;
  // An exhaustive empty whitelist offers nothing (the registry reads empty as "all").
  const bool offer_none = config.restrict_tools && config.tool_whitelist.empty();
  for (auto& schema :
       offer_none ? boost::json::array{} : runner.tools->prune_for_agent_with_whitelist(raw)) {
    boost::system::error_code ec;
    if (const auto* name = schema.find_pointer("/function/name", ec); name && name->is_string()) {
      out.names.emplace_back(name->get_string());
    }
    out.schemas.push_back(std::move(schema));
  }
  bootstrap_log()->info("Runner tool selection whitelist_count={} active_tools={} tools={}",
                        config.tool_whitelist.size(), out.names.size(), fmt::join(out.names, ","));
  return out;
}

prompt::BuiltPrompt build_system_prompt(const RunInputs& in, const RunState& state) {
  if (state.coordinator_mode) {
    prompt::BuiltPrompt built;
    built.text = coordinator::build_coordinator_prompt(
        in.locale, coordinator::default_worker_capabilities(), state.recalled_memories);
    built.stats.memory = state.recalled_memories ? state.recalled_memories->size() / 3 : 0;
    const std::uint64_t whole = built.text.size() / 3;
    built.stats.system = whole > built.stats.memory ? whole - built.stats.memory : 0;
    return built;
  }
  return prompt::build_system_prompt_with_stats(prompt::PromptInputs{
      in.locale, state.tools.names, in.ctx.meta_string("manifest_summary"), state.recalled_memories,
      in.runner.definitions.get(), in.config.skill_whitelist, in.ctx.meta_string("project_memory"),
      in.ctx.meta_string("project_context")});
}

bj::object context_breakdown(const prompt::PromptStats& stats,
                             const std::vector<bj::value>& schemas) {
  bj::array system_items, tool_items, skill_items, memory_items;
  for (const auto& seg : stats.segments) {
    auto& list = seg.kind == prompt::PromptSeg::System   ? system_items
                 : seg.kind == prompt::PromptSeg::Skills ? skill_items
                                                         : memory_items;
    list.push_back(bj::object{{"label", seg.label}, {"tokens", seg.tokens}});
  }
  std::uint64_t tools = 0;
  for (const auto& schema : schemas) {
    std::string label = "(未命名)";
    boost::system::error_code ec;
    if (const auto* n = schema.find_pointer("/function/name", ec); n && n->is_string()) {
      label = n->get_string();
    } else if (const auto* o = schema.if_object()) {
      if (const auto* name = o->if_contains("name"); name && name->is_string()) {
        label = name->get_string();
      }
    }
    const std::uint64_t tokens = util::json::dump(schema).size() / 3;
    tools += tokens;
    tool_items.push_back(bj::object{{"label", label}, {"tokens", tokens}});
  }
  return bj::object{{"system", stats.system},      {"tools", tools},
                    {"skills", stats.skills},      {"memory", stats.memory},
                    {"systemItems", system_items}, {"toolsItems", tool_items},
                    {"skillsItems", skill_items},  {"memoryItems", memory_items}};
}

CacheSafeParams build_cache_safe(const RunInputs& in, const RunState& state) {
  // The ordinary prompt even in coordinator mode: hooks reuse it for forked work.
  RunState plain = state;
  plain.coordinator_mode = false;
  return CacheSafeParams{build_system_prompt(in, plain).text, state.tools.schemas,
                         in.memory.messages, in.config.model_role};
}

boost::asio::awaitable<std::vector<Message>> prepare_turn(RunInputs& in, RunState& state,
                                                          std::uint64_t turn) {
  in.events.publish(
      AgentMessage{message::TurnProgress{turn + 1, in.config.max_turns, "preparing LLM call"}});
  if (turn != 0 && in.runner.checkpoint) (*in.runner.checkpoint)(in.memory.messages, turn, in.ctx);
  // Later turns of a top-level run: material for a newly begun topic joins the memory block.
  if (turn != 0 && state.main_agent && in.runner.hook_services &&
      in.runner.hook_services->memory_drift) {
    auto drift = in.runner.hook_services->memory_drift(
        in.ctx.identity_id, in.memory.messages,
        std::vector<std::string>(state.surfaced_memories.begin(), state.surfaced_memories.end()));
    auto found = co_await std::move(drift);
    if (found && !found->block.empty()) {
      state.surfaced_memories.insert(found->surfaced_ids.begin(), found->surfaced_ids.end());
      state.recalled_memories = state.recalled_memories
                                    ? *state.recalled_memories + "\n\n" + found->block
                                    : std::move(found->block);
    }
  }

  if (compact::needs_compaction(in.memory.messages, in.ctx.context_window)) {
    in.events.publish(AgentMessage{message::Thinking{std::string(compact::kCompactingText)}});
    auto op = compact::compact_messages(*in.runner.model, in.memory.messages);
    auto summary = co_await std::move(op);
    if (summary) {
      in.memory.replace_with_compact(Message::system(fmt::format("[对话摘要] {}", *summary)),
                                     compact::kCompactKeep);
    } else {
      bootstrap_log()->warn("auto-compact failed error={}", summary.error());
    }
  }

  auto prompt = build_system_prompt(in, state);
  in.ctx.metadata["_ctx_breakdown"] = context_breakdown(prompt.stats, state.tools.schemas);
  std::vector<Message> out;
  out.reserve(in.memory.messages.size() + 1);
  out.push_back(Message::system(std::move(prompt.text)));
  out.insert(out.end(), in.memory.messages.begin(), in.memory.messages.end());
  co_return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> execute_turns(std::string user_text,
                                                                              RunInputs in) {
  auto init = initialize(in, user_text);
  RunState state = co_await std::move(init);
  const bool has_approval_tool = in.runner.tools->get("approval_ops") != nullptr;

  for (std::uint64_t counter = 0;;) {
    if (counter >= state.turn_limit) {
      auto op = finish_max_turns(in, state, counter);
      co_return co_await std::move(op);
    }
    const std::uint64_t turn = counter++;
    if (in.cancel.is_cancelled()) {
      in.events.publish(AgentMessage{message::StatusChange{"cancelled"}});
      co_return std::unexpected(std::string("cancelled"));
    }

    auto prepared = prepare_turn(in, state, turn);
    std::vector<Message> turn_messages = co_await std::move(prepared);
    in.events.publish(AgentMessage{message::Thinking{
        turn == 0 ? std::string("思考中...") : fmt::format("继续处理（第 {} 轮）...", turn + 1)}});

    auto call = execute_llm_turn(*in.runner.model, turn_messages, in.config.model_role,
                                 state.inference, in.ctx, in.cancel, in.events);
    auto answer = co_await std::move(call);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    turn_messages.clear();

    std::vector<ToolCall> calls = std::move(answer->tool_calls);
    if (calls.empty()) {
      if (auto parsed = parse_tool_calls(answer->content)) calls = std::move(*parsed);
    }
    std::string text = clean_provider_markers(answer->content);
    std::optional<std::string> reasoning;
    if (!answer->reasoning.empty()) reasoning = std::move(answer->reasoning);

    if (!calls.empty()) {
      ToolDispatch batch{.calls = std::move(calls),
                         .text = std::move(text),
                         .reasoning = std::move(reasoning),
                         .runner = in.runner,
                         .ctx = in.ctx,
                         .messages = in.memory.messages,
                         .config = in.config,
                         .cancel = in.cancel,
                         .events = in.events,
                         .state = state,
                         .turn = turn};
      auto dispatch = dispatch_tool_calls(std::move(batch));
      auto done = co_await std::move(dispatch);
      if (!done) co_return std::unexpected(std::move(done.error()));
      continue;
    }

    auto final_text =
        resolve_no_tool_turn(text, reasoning, user_text, turn, in.config, has_approval_tool, in.ctx,
                             in.memory.messages, in.events);
    if (final_text) {
      auto wind_down = finish_completed_turn(in, state, turn + 1);
      co_await std::move(wind_down);
      co_return std::move(*final_text);
    }
  }
}

namespace {

boost::asio::awaitable<std::expected<std::string, std::string>> run_with_deadline(
    std::string user_text, RunInputs in) {
  std::expected<std::string, std::string> result;
  // Only the deadline racing the run decides that it timed out, never the error's text.
  bool timed_out = false;
  if (in.config.timeout_ms == 0) {
    auto op = execute_turns(std::move(user_text), in);
    result = co_await std::move(op);
  } else {
    auto op = execute_turns(std::move(user_text), in);
    auto raced =
        runtime::with_timeout(std::chrono::milliseconds(in.config.timeout_ms), std::move(op));
    auto outcome = co_await std::move(raced);
    if (outcome) {
      result = std::move(*outcome);
    } else {
      result = std::unexpected(fmt::format("runner timeout after {}ms", in.config.timeout_ms));
      timed_out = true;
    }
  }
  if (timed_out) {
    complete_orphan_tool_batch(in.memory.messages, in.events, "timed out");
    in.events.publish(AgentMessage{message::Error{result.error(), false}});
    in.events.publish(AgentMessage{message::StatusChange{"failed"}});
  }
  co_return result;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> run_query(std::string user_text,
                                                                          RunInputs in) {
  auto run = run_with_deadline(std::move(user_text), in);
  auto op = on_own_strand(std::move(run));
  co_return co_await std::move(op);
}

}  // namespace nolva::agent::runner
