#pragma once

// The process's lease manager and operation gates, and what the API and the UI see of them.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "api/state.hpp"
#include "resources/manager.hpp"
#include "resources/op_gate_registry.hpp"
#include "resources/providers/browser.hpp"
#include "runtime/cancellation.hpp"
#include "ws/manager.hpp"

namespace nolva::app {

// Set to "1" to lease a few demonstration resources at start-up and keep one coming and
// going, so that the resource monitor shows live data without a browser (development and
// acceptance tests only).
inline constexpr const char* kResourceDemoEnv = "NOLVAAI_DEV_RESOURCE_DEMO";

struct ProcessResources {
  std::shared_ptr<resources::ResourceManager> manager;
  std::shared_ptr<resources::op_gate_registry::OpGateRegistry> gates;
  std::shared_ptr<resources::providers::browser::BrowserResourceProvider> browser;
};

// A manager with the browser provider ("/browser/**"), plus the demonstration provider
// ("/dev/**") when `demo` is set, and an empty gate registry. Starts nothing.
ProcessResources make_process_resources(bool demo = false);

// Leases and gates as the resources route shows them, ages and expiries from now.
api::ResourcesView resources_view(const ProcessResources& resources);

// Runs the expiry loop and the event bridge to `hub` on `ex` until `token` is cancelled
// (and, with `demo`, leases the demonstration resources).
void start_resource_tasks(const ProcessResources& resources, std::shared_ptr<ws::WsManager> hub,
                          runtime::CancellationToken token, boost::asio::any_io_executor ex,
                          bool demo = false);

// The process-wide set, made and started on the global runtime on first call, with its
// events going to `hub` (the first caller's). Lives until the process ends.
const ProcessResources& process_resources(const std::shared_ptr<ws::WsManager>& hub);

}  // namespace nolva::app
