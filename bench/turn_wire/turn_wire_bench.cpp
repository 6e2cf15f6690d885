// What the turn loop adds to model calls: whole runs against the fake provider on 127.0.0.1
// (no think time, answers at once) through the real router, LLM service and protocol
// clients. The time spent inside the provider's calls is measured within the same runs and
// taken off, which leaves the loop's own cost per turn. Logging is at "warn" so that console
// output does not count. Run by hand:
// build/<type>/bench/turn_wire/bench_turn_wire
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>

#include "agent/run/query_runner.hpp"
#include "agent/run/service_model.hpp"
#include "agent/tools/registry.hpp"
#include "log/logging.hpp"
#include "config/models.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/registry/model_definition.hpp"
#include "llm/router.hpp"
#include "llm/router_build.hpp"
#include "llm/service.hpp"

namespace {

using namespace nolva;
using namespace nolva::agent::runner;
namespace asio = boost::asio;
namespace bj = boost::json;
using fakes::Reply;

// Passes every call through and adds up the time spent inside the provider's calls:
// opening each stream, each wait for its next item, and one-shot calls.
class TimedModel : public TurnModel {
 public:
  explicit TimedModel(std::shared_ptr<TurnModel> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LlmError>> stream(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) override {
    const auto start = Clock::now();
    auto opened = co_await inner_->stream(role, messages, config);
    add(start);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::make_unique<TimedStream>(std::move(*opened), this);
  }
  asio::awaitable<std::expected<LlmResponse, LlmError>> send(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) override {
    const auto start = Clock::now();
    auto answer = co_await inner_->send(role, messages, config);
    add(start);
    co_return answer;
  }
  std::optional<std::uint32_t> context_window_for_role(const std::string& r) const override {
    return inner_->context_window_for_role(r);
  }
  std::optional<std::uint32_t> max_output_for_role(const std::string& r) const override {
    return inner_->max_output_for_role(r);
  }
  std::optional<std::string> model_name_for_role(const std::string& r) const override {
    return inner_->model_name_for_role(r);
  }

  std::int64_t take_provider_ns() { return provider_ns_.exchange(0); }

 private:
  using Clock = std::chrono::steady_clock;
  class TimedStream : public ChunkStream {
   public:
    TimedStream(std::unique_ptr<ChunkStream> inner, TimedModel* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    asio::awaitable<std::optional<std::expected<StreamChunk, LlmError>>> next() override {
      const auto start = Clock::now();
      auto item = co_await inner_->next();
      owner_->add(start);
      co_return item;
    }

   private:
    std::unique_ptr<ChunkStream> inner_;
    TimedModel* owner_;
  };

  void add(Clock::time_point start) {
    provider_ns_.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }

  std::shared_ptr<TurnModel> inner_;
  std::atomic<std::int64_t> provider_ns_{0};
};

class EchoTool : public agent::tools::Tool {
 public:
  std::string name() const override { return "lookup"; }
  std::string display_name() const override { return "lookup"; }
  std::string description() const override { return "Looks an order up."; }
  agent::types::ToolPermission permission() const override {
    return agent::types::ToolPermission::ReadOnly;
  }
  agent::types::ToolPermission op_permission(const std::optional<std::string>&) const override {
    return agent::types::ToolPermission::ReadOnly;
  }
  bj::value parameters_schema() const override { return bj::object{{"type", "object"}}; }
  asio::awaitable<agent::types::ToolResult> execute(bj::value,
                                                    const agent::types::AgentContext&) override {
    co_return agent::types::ToolResult::success("订单 7：已发货");
  }
};

// A runtime, the fake provider and the application's model path configured for it.
struct Rig {
  runtime::Runtime rt;
  std::unique_ptr<fakes::FakeLlmProvider> fake;
  std::shared_ptr<llm::service::LlmService> service;
  QueryRunner runner;

  explicit Rig(std::size_t io_threads) : rt(runtime::RuntimeOptions{io_threads, 4}) {
    if (auto quiet = logging::Filter::parse("warn")) logging::set_filter(*quiet);
    rt.start();
    fake = std::make_unique<fakes::FakeLlmProvider>(rt.executor());
    fake->start();
    config::ModelInstanceConfig s;
    s.id = "fake";
    s.name = "Fake";
    s.provider = "openai";
    s.model_id = "fake-model";
    s.api_base = fake->base_url() + "/v1";
    s.api_key = "sk-bench";
    s.enabled = true;
    config::ModelRolesConfig roles;
    roles.chat.primary = "fake";
    service = std::make_shared<llm::service::LlmService>(std::make_shared<llm::router::ModelRouter>(
        llm::router::build_tables({s}, roles, {}, llm::registry::builtin_models())));
    // No throttling: the bench measures time, not the provider's quota.
    service->rate_limiter().configure_instance("fake", 64, 100'000'000);
    runner.model = std::make_shared<ServiceModel>(service);
    auto tools = std::make_shared<agent::tools::ToolRegistry>();
    tools->register_tool(std::make_shared<EchoTool>());
    runner.tools = tools;
  }
  ~Rig() { fake->stop(); }

  // Queues the replies of one run: `tool_turns` turns calling the tool, then the answer.
  void script(int tool_turns) {
    for (int i = 0; i < tool_turns; ++i) {
      Reply r;
      r.tool_calls = {{"call_" + std::to_string(i), "lookup", {R"({"id":7})"}}};
      fake->enqueue(r);
    }
    fake->enqueue(Reply::text_reply({"订单", "已发货。"}));
  }

  std::expected<std::string, std::string> run_once(const QueryRunner& r) {
    agent::types::AgentContext ctx{"conv-bench", "identity-bench", nullptr};
    agent::memory::WorkingMemory memory;
    RunnerConfig config;
    RunEvents events;
    RunInputs in{r, ctx, memory, config, runtime::CancellationToken{}, events};
    return asio::co_spawn(rt.executor(), run_query("查一下订单 7", in), asio::use_future).get();
  }
};

// Whole runs of 1 + range(0) turns. Besides the time per turn: the time the provider's
// calls took inside those runs, and the rest, which is what the loop itself costs per turn
// (set-up, prompt, parsing, tool dispatch, events, handing the run to the runtime and back).
void BM_TurnLoop(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Rig rig(static_cast<std::size_t>(state.range(1)));
  const int tool_turns = static_cast<int>(state.range(0));
  auto timed = std::make_shared<TimedModel>(rig.runner.model);
  QueryRunner runner = rig.runner;
  runner.model = timed;
  std::int64_t run_ns = 0;
  std::int64_t provider_ns = 0;
  for (auto _ : state) {
    rig.script(tool_turns);
    const auto start = Clock::now();
    auto result = rig.run_once(runner);
    run_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().c_str());
    provider_ns += timed->take_provider_ns();
  }
  const double turns = static_cast<double>(state.iterations()) * (tool_turns + 1);
  state.counters["turns"] = turns;
  state.counters["run_us_per_turn"] = static_cast<double>(run_ns) / turns / 1e3;
  state.counters["provider_us_per_turn"] = static_cast<double>(provider_ns) / turns / 1e3;
  state.counters["loop_us_per_turn"] = static_cast<double>(run_ns - provider_ns) / turns / 1e3;
}
// Arguments: tool turns before the answer, threads running the io_context (every hop
// between threads is a wake-up, which dominates at this scale).
BENCHMARK(BM_TurnLoop)
    ->ArgsProduct({{0, 3}, {1, 4}})
    ->ArgNames({"tool_turns", "io_threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
