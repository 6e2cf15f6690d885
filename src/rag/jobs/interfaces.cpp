#include "rag/jobs/interfaces.hpp"

#include "ws/manager.hpp"
#include "ws/message.hpp"

namespace nolva::rag::jobs {

IngestJobError cancelled_error() { return {IngestJobStage::kQueued, "cancelled", false}; }

boost::asio::awaitable<std::vector<JobOutcome>> PipelineRunner::run_batch(
    std::vector<IngestJob> jobs, ProgressFn progress,
    std::vector<runtime::CancellationToken> cancels) {
  std::vector<JobOutcome> out;
  out.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto token = i < cancels.size() ? cancels[i] : runtime::CancellationToken();
    if (token.is_cancelled()) {
      out.emplace_back(cancelled_error());
      continue;
    }
    auto call = run(jobs[i], progress, token);
    auto outcome = co_await std::move(call);
    out.push_back(std::move(outcome));
  }
  co_return out;
}

boost::asio::awaitable<void> JobLifecycleHook::on_started(const IngestJob&) { co_return; }
boost::asio::awaitable<void> JobLifecycleHook::on_completed(const IngestJob&,
                                                            const boost::json::value&) {
  co_return;
}
boost::asio::awaitable<void> JobLifecycleHook::on_failed(const IngestJob&, const IngestJobError&,
                                                         bool) {
  co_return;
}
boost::asio::awaitable<void> JobLifecycleHook::on_cancelled(const IngestJob&) { co_return; }

WsProgressEmitter::WsProgressEmitter(std::shared_ptr<ws::WsManager> hub, std::string channel,
                                     std::uint64_t min_interval_ms)
    : hub_(std::move(hub)), channel_(std::move(channel)), min_interval_ms_(min_interval_ms) {
  if (hub_) hub_->ensure_channel(channel_);
}

void WsProgressEmitter::send(std::string_view type, boost::json::object payload) {
  if (hub_) hub_->broadcast(channel_, ws::WsMessage::of(type, std::move(payload)));
}

void WsProgressEmitter::emit_job_progress(IngestJobProgress p) {
  std::unique_lock lock(throttle_, std::try_to_lock);
  if (lock.owns_lock()) {
    const auto now = std::chrono::steady_clock::now();
    bool pass = !last_emit_ || !last_stage_ || *last_stage_ != p.stage;
    if (!pass) {
      const auto elapsed =
          now < *last_emit_
              ? 0
              : std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_emit_).count();
      pass = static_cast<std::uint64_t>(elapsed) >= min_interval_ms_;
    }
    if (!pass) return;
    last_emit_ = now;
    last_stage_ = p.stage;
    lock.unlock();
  }
  send("RagJobProgress", p.to_json());
}

void WsProgressEmitter::emit_job_done(IngestJobProgress p) { send("RagJobDone", p.to_json()); }
void WsProgressEmitter::emit_batch_progress(BatchProgress p) {
  send("RagBatchProgress", p.to_json());
}
void WsProgressEmitter::emit_batch_done(BatchProgress p) { send("RagBatchDone", p.to_json()); }

}  // namespace nolva::rag::jobs
