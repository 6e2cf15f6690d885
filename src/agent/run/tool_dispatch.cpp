#include "agent/run/tool_dispatch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <variant>

#include "agent/run/chars.hpp"
#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::runner {

namespace bj = boost::json;
using namespace llm::types;
using message::AgentMessage;
using types::ToolResult;

namespace {

auto log() { return logging::get("agent::runner::tool_dispatch"); }

bool holds_tool_use(const Message& m) {
  return std::ranges::any_of(
      m.content, [](const ContentPart& p) { return std::holds_alternative<ToolUsePart>(p); });
}

bool only_tool_results(const Message& m) {
  return m.role == MessageRole::User && !m.content.empty() &&
         std::ranges::all_of(m.content, [](const ContentPart& p) {
           return std::holds_alternative<ToolResultPart>(p);
         });
}

// The index of the last message holding tool calls, if any.
std::optional<std::size_t> last_batch(const std::vector<Message>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (holds_tool_use(messages[i])) return i;
  }
  return std::nullopt;
}

// Adds one result to the results message of the batch at `batch`: the message right
// after it when that is the last one and holds only results, else a new one.
void push_result(std::vector<Message>& messages, std::size_t batch, std::string id,
                 std::string text) {
  ToolResultPart part{std::move(id), std::move(text)};
  if (messages.size() == batch + 2 && only_tool_results(messages.back())) {
    messages.back().content.emplace_back(std::move(part));
    return;
  }
  Message m;
  m.role = MessageRole::User;
  m.content.emplace_back(std::move(part));
  messages.push_back(std::move(m));
}

std::set<std::string> answered_after(const std::vector<Message>& messages, std::size_t batch) {
  std::set<std::string> ids;
  for (std::size_t i = batch + 1; i < messages.size(); ++i) {
    for (const auto& p : messages[i].content) {
      if (const auto* r = std::get_if<ToolResultPart>(&p)) ids.insert(r->tool_use_id);
    }
  }
  return ids;
}

// The ending of one executed call.
struct Completed {
  ToolResult result;
};
struct Failed {
  std::string error;
};
struct Panicked {
  std::string message;
};
using Ending = std::variant<Completed, Failed, Panicked>;

boost::asio::awaitable<Ending> run_tool(tools::Tool& tool, bj::value args,
                                        const AgentContext& ctx) {
  std::exception_ptr thrown;
  try {
    auto op = tool.execute(std::move(args), ctx);
    // Awaited into a local first: a co_await inside a braced initialiser is
    // miscompiled by g++ 12.
    ToolResult result = co_await std::move(op);
    co_return Completed{std::move(result)};
  } catch (...) {
    thrown = std::current_exception();
  }
  // A tool abandoned by the run (stop or deadline) unwinds with the cancellation; that is
  // not a failure of the tool and must end the dispatch, not become a result.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const tools::ToolArgsError& e) {
    co_return Failed{e.what()};
  } catch (const std::exception& e) {
    co_return Panicked{e.what()};
  } catch (...) {
    co_return Panicked{"unknown panic"};
  }
}

void reject(const RunEvents& events, std::vector<Message>& messages, std::size_t batch,
            const ToolCall& call, const bj::value& args, const std::string& text) {
  events.publish(AgentMessage::tool_call_start(call.id, call.name, args));
  events.publish(AgentMessage::tool_call_result(call.id, call.name, text));
  push_result(messages, batch, call.id, text);
}

// Dotted names ("tool.op"): the model meant an operation of a registered tool; the call is
// rewritten to that tool with the operation as its only item.
void rewrite_dotted_name(ToolCall& call, const tools::ToolRegistry& registry) {
  const auto dot = call.name.find('.');
  if (dot == std::string::npos) return;
  const std::string prefix = call.name.substr(0, dot);
  const std::string op = call.name.substr(dot + 1);
  if (registry.size() == 0 || registry.get(call.name) || !registry.get(prefix)) return;
  const auto* o = call.arguments.if_object();
  const bool wrap = !(o && o->contains("items"));
  if (wrap) {
    bj::object item{{"type", op}, {"data", call.arguments}};
    call.arguments = bj::object{{"items", bj::array{std::move(item)}}};
  }
  log()->warn(
      "LLM used dotted tool name; rewriting to prefix tool bad_name={} rewrote_to={} op={} "
      "wrapped_items={}",
      call.name, prefix, op, wrap);
  call.name = prefix;
}

}  // namespace

std::string extract_sub_ops(const bj::value& args) {
  const auto* o = args.if_object();
  const auto* items = o ? o->if_contains("items") : nullptr;
  if (!items || !items->is_array()) return {};
  const auto& arr = items->get_array();
  std::vector<std::string> types;
  for (std::size_t i = 0; i < arr.size() && i < 10; ++i) {
    const auto* io = arr[i].if_object();
    const auto* t = io ? io->if_contains("type") : nullptr;
    if (t && t->is_string()) types.emplace_back(t->get_string());
  }
  std::string out = fmt::format("{}", fmt::join(types, ","));
  if (arr.size() > 10) out += fmt::format(",+{}", arr.size() - 10);
  return out;
}

namespace {
void pretty(std::string& out, const bj::value& v, int indent) {
  const std::string pad(static_cast<std::size_t>(indent + 1) * 2, ' ');
  const std::string end_pad(static_cast<std::size_t>(indent) * 2, ' ');
  if (const auto* o = v.if_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : *o) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      util::json::append_quoted(out, kv.key());
      out += ": ";
      pretty(out, kv.value(), indent + 1);
    }
    out += "\n" + end_pad + "}";
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ",\n";
      out += pad;
      pretty(out, (*a)[i], indent + 1);
    }
    out += "\n" + end_pad + "]";
  } else {
    util::json::dump_to(out, v);
  }
}

std::string join_content(const std::string& content, const std::string& json) {
  return content.empty() ? json : content + "\n\n" + json;
}
}  // namespace

std::string render_for_ui(const ToolResult& result) {
  if (!result.data) return result.content;
  std::string json;
  pretty(json, *result.data, 0);
  return join_content(result.content, json);
}

std::string render_for_llm(const ToolResult& result) {
  if (!result.data) return result.content;
  return join_content(result.content, ToolResult::maybe_truncate(util::json::dump(*result.data)));
}

void append_cancelled_results(const std::vector<ToolCall>& calls, std::size_t interrupted,
                              std::vector<Message>& messages, const RunEvents& events) {
  const auto batch = last_batch(messages);
  if (!batch) return;
  auto answered = answered_after(messages, *batch);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (answered.contains(call.id)) continue;
    answered.insert(call.id);
    if (i > interrupted) {
      events.publish(AgentMessage::tool_call_start(call.id, call.name, call.arguments));
    }
    events.publish(AgentMessage::tool_call_result(call.id, call.name, kCancelledResult));
    push_result(messages, *batch, call.id, std::string(kCancelledResult));
  }
}

std::size_t complete_orphan_tool_batch(std::vector<Message>& messages, const RunEvents& events,
                                       std::string_view reason) {
  const auto batch = last_batch(messages);
  if (!batch) return 0;
  auto answered = answered_after(messages, *batch);
  std::vector<ToolUsePart> orphans;
  for (const auto& p : messages[*batch].content) {
    const auto* use = std::get_if<ToolUsePart>(&p);
    if (use && answered.insert(use->id).second) orphans.push_back(*use);
  }
  const std::string text = fmt::format("Error: tool execution {}", reason);
  for (const auto& use : orphans) {
    events.publish(AgentMessage::tool_call_start(use.id, use.name, use.input));
    events.publish(AgentMessage::tool_call_result(use.id, use.name, text));
    push_result(messages, *batch, use.id, text);
  }
  return orphans.size();
}

boost::asio::awaitable<std::expected<void, std::string>> dispatch_tool_calls(ToolDispatch d) {
  const auto& calls = d.calls;
  auto& messages = d.messages;
  const auto& events = d.events;
  const auto& config = d.config;
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  log()->debug("tool calls detected tools={}", fmt::join(names, ","));

  d.ctx.metadata.erase("narration_auto_resume_count");
  if (config.policy) {
    // A policy that cannot be written leaves the older snapshot in place.
    if (auto snapshot = util::json::write(*config.policy)) {
      d.ctx.metadata["approval_policy_snapshot"] = std::move(*snapshot);
    }
  }
  std::string cleaned = strip_json_suffix(d.text);
  if (cleaned != d.text) events.publish(AgentMessage{message::ContentReplace{cleaned}});
  events.publish(
      AgentMessage{message::Thinking{fmt::format("调用工具: {}...", fmt::join(names, ", "))}});

  Message assistant = Message::assistant_with_tool_calls(cleaned, calls);
  if (d.reasoning && !d.reasoning->empty()) assistant.reasoning_content = std::move(d.reasoning);
  messages.push_back(std::move(assistant));
  const std::size_t batch = messages.size() - 1;

  const auto& registry = *d.runner.tools;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    ToolCall call = calls[index];
    rewrite_dotted_name(call, registry);

    GateCall checked(call, registry.get(call.name), config, d.state.tools);
    GateVerdict verdict;
    for (const ToolGate gate : d.gates) {
      auto check = gate(checked, d);
      verdict = co_await std::move(check);
      if (verdict) break;
    }
    if (!verdict && !checked.tool()) verdict = GateRejection{unknown_tool_text(call.name)};
    if (verdict) {
      reject(events, messages, batch, call,
             verdict->show_checked_args ? checked.args() : call.arguments, verdict->text);
      continue;
    }
    const auto tool = checked.tool();
    bj::value args = checked.take_args();

    // Execution.
    events.publish(AgentMessage::tool_call_start(call.id, call.name, args));
    const std::string sub_ops = extract_sub_ops(args);
    events.publish(AgentMessage{message::TurnProgress{
        d.turn + 1, config.max_turns,
        sub_ops.empty() ? fmt::format("executing {}", call.name)
                        : fmt::format("executing {} ({})", call.name, sub_ops)}});
    std::size_t input_size = 0;
    try {
      input_size = util::json::dump(args).size();
    } catch (...) {
    }
    const auto started = std::chrono::steady_clock::now();
    std::optional<Ending> ending;
    if (!d.cancel.is_cancelled()) {
      auto work = run_tool(*tool, std::move(args), d.ctx);
      auto raced = runtime::first_of(std::move(work), d.cancel.cancelled());
      ending = co_await std::move(raced);
    }
    const auto elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());

    if (!ending) {
      log()->info(
          "tool execution cancelled mid-flight by Stop tool={} ops={} call_id={} elapsed_ms={}",
          call.name, sub_ops, call.id, elapsed_ms);
      log()->info(
          "tool.call tool={} sub_op={} duration_ms={} status=cancelled input_size={} "
          "output_size=0",
          call.name, sub_ops, elapsed_ms, input_size);
      events.publish(AgentMessage{message::StatusChange{"cancelled"}});
      append_cancelled_results(calls, index, messages, events);
      co_return std::unexpected(std::string("cancelled"));
    }

    std::string model_text, ui_text;
    if (auto* done = std::get_if<Completed>(&*ending)) {
      const auto& r = done->result;
      model_text = render_for_llm(r);
      boost::system::error_code ec;
      const auto* results = r.data ? r.data->find_pointer("/results", ec) : nullptr;
      ui_text = results && results->is_array() && !results->get_array().empty() ? render_for_ui(r)
                                                                                : r.content;
      log()->info(
          "tool execution completed tool={} ops={} call_id={} elapsed_ms={} output_len={} "
          "is_error={}",
          call.name, sub_ops, call.id, elapsed_ms, r.content.size(), r.is_error);
      log()->info(
          "tool.call tool={} sub_op={} duration_ms={} status={} error_kind={} error_msg={} "
          "input_size={} output_size={}",
          call.name, sub_ops, elapsed_ms, r.is_error ? "failed" : "completed",
          r.is_error && r.error_kind ? types::error_kind_name(*r.error_kind) : "",
          r.is_error ? first_chars(r.content, 500) : "", input_size, r.content.size());
    } else if (auto* failed = std::get_if<Failed>(&*ending)) {
      model_text = ui_text = fmt::format("Error: {}", failed->error);
      log()->warn("tool execution failed tool={} ops={} call_id={} elapsed_ms={} error={}",
                  call.name, sub_ops, call.id, elapsed_ms, failed->error);
      log()->info(
          "tool.call tool={} sub_op={} duration_ms={} status=failed error_kind=execute_error "
          "error_msg={} input_size={} output_size=0",
          call.name, sub_ops, elapsed_ms, first_chars(failed->error, 500), input_size);
    } else {
      const auto& panic = std::get<Panicked>(*ending).message;
      model_text = ui_text = fmt::format("Error: tool panicked — {}", panic);
      log()->error("tool execution panicked tool={} ops={} call_id={} elapsed_ms={} panic={}",
                   call.name, sub_ops, call.id, elapsed_ms, panic);
      log()->info(
          "tool.call tool={} sub_op={} duration_ms={} status=panicked error_kind=panic "
          "error_msg={} input_size={} output_size=0",
          call.name, sub_ops, elapsed_ms, first_chars(panic, 500), input_size);
    }
    events.publish(AgentMessage::tool_call_result(call.id, call.name, ui_text));
    push_result(messages, batch, call.id, std::move(model_text));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace nolva::agent::runner
