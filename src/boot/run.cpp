#include "boot/run.hpp"

#include <array>
#include <span>
#include <string_view>

#include "log/logging.hpp"
#include "boot/setup.hpp"
#include "observability/writer.hpp"
#include "tray/tray.hpp"

namespace nolva::boot::setup {

namespace {

auto log() { return logging::get("boot::setup"); }

struct Step {
  int number;
  std::string_view what;
};

// The steps of the full start-up order whose subsystem this build does not contain,
// by where they fall relative to the account session build. When a subsystem
// arrives, its step leaves these lists and becomes a call in run().
constexpr std::array kSkippedBeforeSession = {
    Step{9, "chat title repair"},
};
constexpr std::array kSkippedAfterSession = {
    Step{15, "orchestrator reference cell and customer-profile store"},
    Step{16, "built-in browser activity hook"},
    Step{17, "knowledge base"},
    Step{18, "event catalog, inbox store, heal gate and inbox service"},
    Step{19, "cancel-token and approval-waiter maps, resource manager, operation gates"},
    Step{20, "tool registry and tab disposer"},
    Step{21, "platform client lock"},
    Step{22, "platform supervisors"},
    Step{23, "agent definitions"},
    Step{24, "result bus, dispatch-queue store and cancel service"},
    Step{25, "sinks"},
    Step{26, "orchestrator"},
    Step{27, "dispatch source manager"},
    Step{28, "boot seeds and sink drift check"},
    Step{29, "business registry and gate chain"},
    Step{30, "aggregator sink wiring and sweeper"},
    Step{31, "browser bridge core, bridge account mount and match-count worker"},
    Step{32, "agent scheduler"},
    Step{33, "crawl-media worker and dispatch tool handle"},
    Step{34, "task files store and clean-up"},
    Step{35, "timer source"},
    Step{36, "approval expiry worker and timer start"},
    Step{37, "dispatch pipeline start (only the call-record writer runs)"},
    Step{38, "conversation cache"},
    Step{39, "site-map store for pipelines and resource-manager loop"},
    Step{40, "module registry and JavaScript executor"},
};
constexpr std::array kSkippedAfterAssembly = {
    Step{42, "ERPNext realtime link"},
    Step{44, "platform channels"},
    Step{45, "MCP connector relocation and sync"},
    Step{46, "JavaScript run dependencies and late state cell"},
    Step{47, "pipeline trigger"},
};

void log_skipped(std::span<const Step> steps) {
  for (const Step& s : steps) {
    log()->info("boot step skipped: service not part of this build step={} service={}", s.number,
                s.what);
  }
}

void log_skipped(const Step& s) { log_skipped(std::span(&s, 1)); }

}  // namespace

std::expected<state::AppState, std::string> run(shell::Shell& shell, state::StateManager& manager,
                                                RunOptions options) {
  config::AppConfig config =
      options.config ? std::move(*options.config) : load_config(*options.services.credentials);
  log_skipped(kSkippedBeforeSession);
  // Data directory, account directory, databases (the fatal steps), the model router
  // and LLM service with the account's model settings, the platform client, the pending
  // sign-in, the account manager with the restored platform session, the account token
  // with the call-record writer under it, and the container holding the new session.
  auto app = session::start(std::move(config), options.services);
  if (!app) return std::unexpected(app.error());
  log_skipped(kSkippedAfterSession);
  log_skipped(kSkippedAfterAssembly[0]);
  // The account's services (the gateway sync among them, in the background: an
  // unreachable platform only logs a warning there) started with the session.
  log_skipped(std::span(kSkippedAfterAssembly).subspan(1));

  if (options.serve_http) {
    auto port = options.serve_http(*app);
    if (!port) {
      log()->error("Failed to bind HTTP server; aborting boot error={}", port.error());
      if (auto mounted = app->session->swap(nullptr)) {
        session::teardown_blocking(std::move(mounted), std::chrono::seconds(10));
      }
      return std::unexpected("HTTP server bind failed: " + port.error());
    }
    log()->info("HTTP API server ready on dynamic loopback port port={}", *port);
  } else {
    log_skipped(Step{48, "loopback HTTP API"});
  }
  log_skipped(Step{49, "pipeline scheduler"});

  if (!manager.manage(*app))
    return std::unexpected(std::string("application state already handed over"));
  tray::install(shell);  // a missing tray is logged there and only changes closing
  logging::get("app")->info("NolvaAI Agent setup complete");
  return app;
}

bool stop_for_exit(const state::StateManager& manager, std::chrono::milliseconds bound) {
  const auto started = std::chrono::steady_clock::now();
  if (const state::AppState* app = manager.get()) {
    if (auto mounted = app->session->swap(nullptr)) {
      session::teardown_blocking(std::move(mounted), bound);
    }
  }
  const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started);
  return observability::CallLogWriter::wait_all_stopped(
      std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace nolva::boot::setup
