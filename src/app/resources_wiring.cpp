#include "app/resources_wiring.hpp"

#include <boost/json/object.hpp>
#include <cstdlib>
#include <cstring>

#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace nolva::app {

namespace asio = boost::asio;
namespace res = nolva::resources;

namespace {

// Stands in for a family of resources in development: every lease is made and disposed
// of at once, lasting a minute unless the caller says otherwise.
class DemoProvider final : public res::ResourceProvider {
 public:
  std::string pattern() const override { return "/dev/**"; }
  std::optional<res::Capacity> capacity(std::string_view) const override { return std::nullopt; }
  res::Duration default_ttl() const override { return std::chrono::seconds(60); }
  res::Duration default_ttl_for_path(std::string_view) const override { return default_ttl(); }
  res::DeathPolicy death_policy() const override { return {std::chrono::seconds(60)}; }
  asio::awaitable<std::expected<boost::json::value, std::string>> on_create(
      const res::Lease&) override {
    co_return boost::json::value(boost::json::object{{"kind", "demo"}});
  }
  asio::awaitable<std::expected<void, std::string>> on_dispose(const res::Lease&) override {
    co_return std::expected<void, std::string>{};
  }
};

std::int64_t ms(res::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

asio::awaitable<void> run_loop(std::shared_ptr<res::ResourceManager> manager,
                               runtime::CancellationToken token) {
  auto loop = runtime::run_until_cancelled(token, manager->background_loop());
  const bool finished = co_await std::move(loop);
  if (!finished) logging::get("resources")->debug("resource_manager background loop cancelled");
}

asio::awaitable<void> run_bridge(res::events::EventReceiver rx,
                                 std::shared_ptr<ws::WsManager> hub,
                                 runtime::CancellationToken token) {
  co_await res::events::forward_to_ui(std::move(rx), token, *hub);
  logging::get("resources")->debug("resource→WS bridge cancelled");
}

// A client with one tab, a shared index and a lease that comes and goes every few seconds.
asio::awaitable<void> run_demo(ProcessResources r, runtime::CancellationToken token) {
  const auto agent = res::Owner::agent("demo-agent");
  co_await r.manager->acquire("/browser/clients/demo-client", agent,
                              res::AcquireMode::intent_exclusive(), res::Duration::zero());
  co_await r.manager->acquire(res::paths::tab("demo-client", "1"), agent,
                              res::AcquireMode::exclusive(), res::Duration::zero());
  co_await r.manager->acquire("/dev/index", res::Owner::system("demo"), res::AcquireMode::shared());
  r.gates->for_client("demo-client");
  const auto pulse_owner = res::Owner::agent("demo-pulse");
  for (;;) {
    auto taken = co_await r.manager->acquire("/dev/pulse", pulse_owner,
                                             res::AcquireMode::exclusive());
    auto hold = runtime::run_until_cancelled(
        token, runtime::steady_clock().sleep_until(runtime::steady_clock().now() +
                                                   std::chrono::seconds(3)));
    const bool held = co_await std::move(hold);
    if (taken) co_await r.manager->release(*taken);
    if (!held) co_return;
    auto pause = runtime::run_until_cancelled(
        token, runtime::steady_clock().sleep_until(runtime::steady_clock().now() +
                                                   std::chrono::seconds(3)));
    const bool paused = co_await std::move(pause);
    if (!paused) co_return;
  }
}

bool demo_requested() {
  const char* v = std::getenv(kResourceDemoEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

ProcessResources make_process_resources(bool demo) {
  ProcessResources r;
  r.browser = std::make_shared<res::providers::browser::BrowserResourceProvider>("/browser/**");
  std::vector<std::shared_ptr<res::ResourceProvider>> providers{r.browser};
  if (demo) providers.push_back(std::make_shared<DemoProvider>());
  r.manager = res::ResourceManager::with_providers(std::move(providers));
  r.gates = std::make_shared<res::op_gate_registry::OpGateRegistry>();
  return r;
}

api::ResourcesView resources_view(const ProcessResources& r) {
  api::ResourcesView view;
  for (auto& [client, gate] : r.gates->snapshot()) {
    view.op_gates.push_back({std::move(client), gate.in_flight});
  }
  const auto now = r.manager->clock().now();
  for (auto& lease : r.manager->list_all_leases()) {
    api::LeaseView v;
    v.lease_id = std::move(lease.lease_id);
    v.path = std::move(lease.path);
    v.owner = res::events::owner_to_json(lease.owner);
    v.mode = std::string(lease.mode.code());
    v.age_ms = ms(now - lease.acquired_at);
    if (lease.expires_at) v.expires_in_ms = ms(*lease.expires_at - now);
    v.metadata = std::move(lease.metadata);
    view.leases.push_back(std::move(v));
  }
  return view;
}

void start_resource_tasks(const ProcessResources& r, std::shared_ptr<ws::WsManager> hub,
                          runtime::CancellationToken token, asio::any_io_executor ex, bool demo) {
  runtime::spawn(ex, run_loop(r.manager, token), "resources::expiry");
  if (hub) runtime::spawn(ex, run_bridge(r.manager->subscribe(), std::move(hub), token),
                          "resources::bridge");
  if (demo) runtime::spawn(ex, run_demo(r, token), "resources::demo");
}

const ProcessResources& process_resources(const std::shared_ptr<ws::WsManager>& hub) {
  static const ProcessResources resources = [&] {
    const bool demo = demo_requested();
    ProcessResources r = make_process_resources(demo);
    // Process-wide: the tasks end with the process.
    start_resource_tasks(r, hub, runtime::CancellationToken(), runtime::global().executor(), demo);
    return r;
  }();
  return resources;
}

}  // namespace nolva::app
