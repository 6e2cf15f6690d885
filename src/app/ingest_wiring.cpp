#include "app/ingest_wiring.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "log/logging.hpp"
#include "rag/jobs/parse_runner.hpp"
#include "runtime/race.hpp"

namespace nolva::app {

namespace {

auto log() { return logging::get("app::ingest"); }

constexpr auto kStopBound = std::chrono::seconds(10);
constexpr std::uint64_t kRetryBaseMs = 100;

// Physical processors (about half the hardware threads), 1 to 4.
std::uint32_t default_workers() {
  const auto threads = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::uint32_t>(threads / 2, 1, 4);
}

}  // namespace

IngestService::IngestService(const state::MountedAccount& mounted,
                             std::shared_ptr<ws::WsManager> hub,
                             std::shared_ptr<rag::jobs::PipelineRunner> runner)
    : runner_(std::move(runner)) {
  auto store = std::make_shared<rag::jobs::JobStore>(mounted.dbs.rag);
  auto emitter = std::make_shared<rag::jobs::WsProgressEmitter>(
      std::move(hub), std::string(rag::jobs::WsProgressEmitter::kDefaultChannel),
      rag::jobs::WsProgressEmitter::kDefaultIntervalMs);
  scheduler_ = std::make_shared<rag::jobs::IngestJobScheduler>(std::move(store), std::move(emitter),
                                                               default_workers(), kRetryBaseMs);
}

void IngestService::start(runtime::CancellationToken) {
  auto ex = runtime::global().executor();
  starting_.spawn(
      ex,
      [](std::shared_ptr<rag::jobs::IngestJobScheduler> scheduler,
         std::shared_ptr<rag::jobs::PipelineRunner> runner,
         boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        try {
          co_await scheduler->start(ex, std::move(runner));
        } catch (const std::exception& e) {
          log()->error("RAG ingest workers not started error={}", e.what());
        }
      }(scheduler_, runner_, ex),
      "rag ingest start");
}

boost::asio::awaitable<void> IngestService::stop() {
  co_await starting_.idle();
  co_await scheduler_->stop(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound));
}

boot::session::ServiceRegistrar ingest_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    auto runner = std::make_shared<rag::jobs::ParseChunkRunner>(
        std::filesystem::path(mounted.data_dir) / "rag_vault",
        rag::jobs::ParseChunkRunner::Settings{});
    services.add(std::make_shared<IngestService>(mounted, app.ws_manager, std::move(runner)));
  };
}

std::shared_ptr<rag::jobs::IngestJobScheduler> current_ingest_jobs(const state::SessionSlot& session) {
  const auto mounted = session.load();
  if (!mounted || !mounted->services) return nullptr;
  auto ingest = mounted->services->find<IngestService>();
  return ingest ? ingest->scheduler() : nullptr;
}

}  // namespace nolva::app
