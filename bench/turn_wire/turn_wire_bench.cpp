// What the turn loop adds to a model call: whole runs against the fake provider on
// 127.0.0.1 (no think time, answers at once) through the real router, LLM service and
// protocol clients, next to the same provider calls made straight through the service.
// The loop's own cost per turn is the first figure minus the second. Logging is at "warn"
// so that console output does not count. Run by hand:
// build/<type>/bench/turn_wire/bench_turn_wire
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "agent/run/query_runner.hpp"
#include "agent/run/service_model.hpp"
#include "agent/tools/registry.hpp"
#include "boot/logging.hpp"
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

// Passes every call through and keeps the requests of the streamed calls, so that the
// baseline can replay exactly what the loop sent.
class Recording : public TurnModel {
 public:
  explicit Recording(std::shared_ptr<TurnModel> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LlmError>> stream(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) override {
    {
      std::lock_guard lock(mu_);
      streamed.emplace_back(messages, config);
    }
    return inner_->stream(role, messages, config);
  }
  asio::awaitable<std::expected<LlmResponse, LlmError>> send(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) override {
    return inner_->send(role, messages, config);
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
  std::vector<std::pair<std::vector<Message>, InferenceConfig>> streamed;

 private:
  std::mutex mu_;
  std::shared_ptr<TurnModel> inner_;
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
  runtime::Runtime rt{runtime::RuntimeOptions{4, 4}};
  std::unique_ptr<fakes::FakeLlmProvider> fake;
  std::shared_ptr<llm::service::LlmService> service;
  QueryRunner runner;

  Rig() {
    if (auto quiet = boot::logging::Filter::parse("warn")) boot::logging::set_filter(*quiet);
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
    RunInputs in{r, ctx, memory, config, std::make_shared<agent::cancel::CancelToken>(), events};
    return asio::co_spawn(rt.executor(), run_query("查一下订单 7", in), asio::use_future).get();
  }
};

// Whole runs of 1 + range(0) turns.
void BM_RunThroughLoop(benchmark::State& state) {
  Rig rig;
  const int tool_turns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rig.script(tool_turns);
    auto result = rig.run_once(rig.runner);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  const double turns = static_cast<double>(state.iterations()) * (tool_turns + 1);
  state.counters["turns"] = turns;
  state.counters["time_per_turn"] =
      benchmark::Counter(turns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunThroughLoop)->Arg(0)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same provider calls, with the very requests the loop made, streamed and drained
// straight through the service.
void BM_ProviderCallsAlone(benchmark::State& state) {
  Rig rig;
  const int tool_turns = static_cast<int>(state.range(0));
  auto recording = std::make_shared<Recording>(rig.runner.model);
  QueryRunner recorded = rig.runner;
  recorded.model = recording;
  rig.script(tool_turns);
  if (!rig.run_once(recorded)) {
    state.SkipWithError("the recording run failed");
    return;
  }
  const auto requests = recording->streamed;
  auto drain_all = [&]() -> asio::awaitable<bool> {
    for (const auto& [messages, config] : requests) {
      auto stream = co_await rig.service->stream(llm::instance::ModelRole::Chat, messages, config);
      if (!stream) co_return false;
      while (auto item = co_await (*stream)->next()) {
        if (!*item) co_return false;
      }
    }
    co_return true;
  };
  for (auto _ : state) {
    rig.script(tool_turns);
    if (!asio::co_spawn(rig.rt.executor(), drain_all(), asio::use_future).get()) {
      state.SkipWithError("a provider call failed");
    }
  }
  const double turns = static_cast<double>(state.iterations()) * (tool_turns + 1);
  state.counters["turns"] = turns;
  state.counters["time_per_turn"] =
      benchmark::Counter(turns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProviderCallsAlone)->Arg(0)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
