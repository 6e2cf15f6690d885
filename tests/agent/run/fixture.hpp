#pragma once

// A deterministic scripted model, a few tools and a runtime for the turn-loop tests.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <deque>
#include <mutex>
#include <variant>

#include "agent/run/events.hpp"
#include "agent/run/model.hpp"
#include "agent/run/query_runner.hpp"
#include "agent/tools/registry.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace nolva::agent::runner::testing {

namespace asio = boost::asio;
namespace bj = boost::json;
using llm::types::NativeToolCall;

// Waits until the reader is cancelled (the stop flag or the deadline).
struct Hang {};
using Item = std::variant<StreamChunk, LlmError, Hang>;

struct ScriptedTurn {
  bool open_fails = false;
  std::vector<Item> items;
};

inline StreamChunk text_chunk(std::string s) {
  StreamChunk c;
  c.delta = std::move(s);
  return c;
}
inline StreamChunk call_chunk(std::string id, std::string name, bj::value args) {
  StreamChunk c;
  c.tool_calls.push_back(NativeToolCall{std::move(id), std::move(name), std::move(args)});
  return c;
}

inline asio::awaitable<void> sleep_long() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

class ScriptedStream : public ChunkStream {
 public:
  explicit ScriptedStream(std::vector<Item> items) : items_(items.begin(), items.end()) {}
  asio::awaitable<std::optional<std::expected<StreamChunk, LlmError>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (std::holds_alternative<Hang>(item)) {
      co_await sleep_long();
      co_return std::nullopt;
    }
    if (auto* e = std::get_if<LlmError>(&item)) co_return std::unexpected(*e);
    co_return std::get<StreamChunk>(std::move(item));
  }

 private:
  std::deque<Item> items_;
};

// Answers each stream() with the next scripted turn ("(end)" once the script is used
// up) and each send() with the next scripted reply ("summary" by default). Records the
// messages of every call.
class ScriptedModel : public TurnModel {
 public:
  void add_turn(ScriptedTurn t) {
    std::lock_guard l(mu_);
    turns_.push_back(std::move(t));
  }
  void add_send(std::expected<LlmResponse, LlmError> r) {
    std::lock_guard l(mu_);
    sends_.push_back(std::move(r));
  }

  asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LlmError>> stream(
      const std::string&, const std::vector<Message>& messages, const InferenceConfig&) override {
    ScriptedTurn t;
    {
      std::lock_guard l(mu_);
      stream_requests.push_back(messages);
      if (turns_.empty()) {
        t.items.push_back(text_chunk("(end)"));
      } else {
        t = std::move(turns_.front());
        turns_.pop_front();
      }
    }
    if (t.open_fails) co_return std::unexpected(LlmError::network_error("connection refused"));
    co_return std::make_unique<ScriptedStream>(std::move(t.items));
  }

  asio::awaitable<std::expected<LlmResponse, LlmError>> send(const std::string&,
                                                             const std::vector<Message>& messages,
                                                             const InferenceConfig&) override {
    std::lock_guard l(mu_);
    send_requests.push_back(messages);
    if (sends_.empty()) {
      LlmResponse r;
      r.content = "summary";
      co_return r;
    }
    auto r = std::move(sends_.front());
    sends_.pop_front();
    co_return r;
  }

  std::optional<std::uint32_t> context_window_for_role(const std::string&) const override {
    return window;
  }

  std::size_t stream_count() {
    std::lock_guard l(mu_);
    return stream_requests.size();
  }

  std::optional<std::uint32_t> window;
  std::vector<std::vector<Message>> stream_requests;
  std::vector<std::vector<Message>> send_requests;

 private:
  std::mutex mu_;
  std::deque<ScriptedTurn> turns_;
  std::deque<std::expected<LlmResponse, LlmError>> sends_;
};

// A tool with a fixed name whose behaviour is a function of its arguments.
class FnTool : public tools::Tool {
 public:
  using Fn = std::function<asio::awaitable<types::ToolResult>(bj::value)>;
  FnTool(std::string name, Fn fn,
         types::ToolPermission permission = types::ToolPermission::ReadOnly)
      : name_(std::move(name)), fn_(std::move(fn)), permission_(permission) {}
  std::string name() const override { return name_; }
  std::string display_name() const override { return name_; }
  std::string description() const override { return "test tool " + name_; }
  types::ToolPermission permission() const override { return permission_; }
  types::ToolPermission op_permission(const std::optional<std::string>&) const override {
    return permission_;
  }
  bj::value parameters_schema() const override { return bj::object{{"type", "object"}}; }
  asio::awaitable<types::ToolResult> execute(bj::value args, const types::AgentContext&) override {
    calls.fetch_add(1);
    return fn_(std::move(args));
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Fn fn_;
  types::ToolPermission permission_;
};

inline asio::awaitable<types::ToolResult> echo(bj::value args) {
  co_return types::ToolResult::success("echo " + util::json::dump(args));
}

// The first text of a message.
inline std::string text_of(const Message& m) {
  for (const auto& p : m.content) {
    if (const auto* t = std::get_if<llm::types::TextPart>(&p)) return t->text;
  }
  return {};
}

// The tool-result texts of a message, in order.
inline std::vector<std::string> results_of(const Message& m) {
  std::vector<std::string> out;
  for (const auto& p : m.content) {
    if (const auto* r = std::get_if<llm::types::ToolResultPart>(&p)) out.push_back(r->content);
  }
  return out;
}

// The run's collected events, in order.
inline std::vector<message::AgentMessage> drain(const LosslessQueue& q) {
  std::vector<message::AgentMessage> out;
  while (auto m = q.try_receive()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<std::string> types_of(const std::vector<message::AgentMessage>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// Every tool call in the list is answered exactly once, in the message right after it.
inline void expect_well_formed(const std::vector<Message>& messages) {
  using namespace llm::types;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::vector<std::string> calls;
    for (const auto& p : messages[i].content) {
      if (const auto* u = std::get_if<ToolUsePart>(&p)) calls.push_back(u->id);
    }
    if (calls.empty()) continue;
    ASSERT_LT(i + 1, messages.size()) << "tool calls without a results message";
    std::vector<std::string> answered;
    for (const auto& p : messages[i + 1].content) {
      const auto* r = std::get_if<ToolResultPart>(&p);
      ASSERT_NE(r, nullptr) << "the results message holds something else";
      answered.push_back(r->tool_use_id);
    }
    EXPECT_EQ(answered, calls);
  }
}

class RunFixture : public ::testing::Test {
 protected:
  RunFixture() {
    rt_.start();
    registry_ = std::make_shared<tools::ToolRegistry>();
    runner_.model = model_;
    runner_.tools = registry_;
    events_queue_ = events_.add_lossless();
  }

  std::shared_ptr<FnTool> add_tool(
      std::string name, FnTool::Fn fn,
      types::ToolPermission permission = types::ToolPermission::ReadOnly) {
    auto t = std::make_shared<FnTool>(std::move(name), std::move(fn), permission);
    registry_->register_tool(t);
    return t;
  }

  template <class T>
  T run_sync(asio::awaitable<T> a) {
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }

  std::expected<std::string, std::string> run(std::string text) {
    RunInputs in{runner_, ctx_, memory_, config_, cancel_, events_};
    auto result = run_sync(run_query(std::move(text), in));
    events_.close();
    events_log_ = drain(events_queue_);
    return result;
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<tools::ToolRegistry> registry_;
  QueryRunner runner_;
  types::AgentContext ctx_{"conv-1", "identity-1", nullptr};
  memory::WorkingMemory memory_;
  RunnerConfig config_;
  runtime::CancellationToken cancel_;
  RunEvents events_;
  LosslessQueue events_queue_ = make_lossless_queue();
  std::vector<message::AgentMessage> events_log_;
};

}  // namespace nolva::agent::runner::testing
