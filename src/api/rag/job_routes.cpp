#include "api/rag/job_routes.hpp"

#include <fmt/format.h>

#include "api/reply.hpp"
#include "api/state.hpp"
#include "rag/jobs/scheduler.hpp"

namespace nolva::api::rag {

namespace bj = boost::json;
namespace jobs = ::nolva::rag::jobs;

namespace {

std::shared_ptr<jobs::IngestJobScheduler> require_jobs(const ApiState& state) {
  auto scheduler = state.ingest_jobs ? state.ingest_jobs() : nullptr;
  if (!scheduler) throw no_account_error();
  return scheduler;
}

std::string job_id(const Call& call) { return std::string(call.param("id").value_or("")); }

boost::asio::awaitable<jobs::IngestJob> require_job(jobs::IngestJobScheduler& scheduler,
                                                    const std::string& id) {
  auto job = co_await scheduler.get(id);
  if (!job) throw AppError::not_found(fmt::format("ingest job {} not found", id));
  co_return std::move(*job);
}

// Only work still to do can be cancelled: a finished job keeps how it ended.
boost::asio::awaitable<Reply> cancel_job(Call& call) {
  auto scheduler = require_jobs(call.state);
  const auto id = job_id(call);
  auto lookup = require_job(*scheduler, id);
  const auto job = co_await std::move(lookup);
  if (job.status != jobs::IngestJobStatus::kQueued &&
      job.status != jobs::IngestJobStatus::kRunning &&
      job.status != jobs::IngestJobStatus::kBlocked) {
    throw AppError::conflict(
        fmt::format("ingest job {} has already ended ({})", id, jobs::to_text(job.status)));
  }
  co_await scheduler->cancel_cascade(id);
  co_return json_reply(bj::object{{"cancelled", true}});
}

boost::asio::awaitable<Reply> delete_job(Call& call) {
  auto scheduler = require_jobs(call.state);
  const auto id = job_id(call);
  if (scheduler->is_running(id)) {
    throw AppError::conflict(fmt::format("ingest job {} is running: cancel it first", id));
  }
  const bool deleted = co_await scheduler->delete_job(id);
  co_return json_reply(bj::object{{"deleted", deleted}});
}

boost::asio::awaitable<Reply> retry_job(Call& call) {
  auto scheduler = require_jobs(call.state);
  const auto id = job_id(call);
  auto lookup = require_job(*scheduler, id);
  co_await std::move(lookup);
  const bool reset = co_await scheduler->retry(id);
  co_return json_reply(bj::object{{"reset", reset}});
}

}  // namespace

void add_job_routes(Router& r) {
  r.route("POST", "/cancel/:id", cancel_job);
  r.route("DELETE", "/jobs/:id", delete_job);
  r.route("POST", "/jobs/:id/retry", retry_job);
}

}  // namespace nolva::api::rag
