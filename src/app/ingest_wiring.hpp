#pragma once

// Plugs the ingest job queue into the running application: one queue with its workers per
// mounted account, over the account's rag.db, reporting progress on the hub's "global"
// channel. The stage the workers run is a PipelineRunner; until the knowledge-base
// pipeline brings its own, the parse-and-chunk runner reads jobs' files from the
// account's vault.

#include <memory>
#include <mutex>

#include "account/services.hpp"
#include "boot/session.hpp"
#include "rag/jobs/scheduler.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

class IngestService : public account::AccountService {
 public:
  IngestService(const state::MountedAccount& mounted, std::shared_ptr<ws::WsManager> hub,
                std::shared_ptr<rag::jobs::PipelineRunner> runner);
  std::string_view name() const override { return "ingest"; }
  // Starts the workers after repairing what an earlier run left in the queue.
  void start(runtime::CancellationToken token) override;
  // Stops the workers; jobs they were running go back to the queue.
  boost::asio::awaitable<void> stop() override;

  const std::shared_ptr<rag::jobs::IngestJobScheduler>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<rag::jobs::IngestJobScheduler> scheduler_;
  std::shared_ptr<rag::jobs::PipelineRunner> runner_;
  runtime::TaskGroup starting_;
};

// The mounted account's job queue, or null while none is mounted or its service is absent.
std::shared_ptr<rag::jobs::IngestJobScheduler> current_ingest_jobs(const state::SessionSlot& session);

// Registers the ingest service with every account the session builds.
boot::session::ServiceRegistrar ingest_service_registrar();

}  // namespace nolva::app
