#pragma once

// Control of the mounted account's ingest jobs under /api/rag:
// - POST /cancel/:id        stops a queued or running job and its children; 409 otherwise;
// - DELETE /jobs/:id        removes a job that is not running (its running children are
//                           stopped first);
// - POST /jobs/:id/retry    queues a failed or cancelled job afresh.
// Failures answer an error status with the AppError body.

#include "api/router.hpp"

namespace nolva::api::rag {

// Routes relative to /api/rag.
void add_job_routes(Router& router);

}  // namespace nolva::api::rag
