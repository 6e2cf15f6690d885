#include "app/upkeep_wiring.hpp"

#include "agent/run/service_model.hpp"
#include "agent/run/stored_compaction.hpp"
#include "db/approvals.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ticker.hpp"
#include "ws/manager.hpp"

namespace nolva::app {

namespace {

auto log() { return logging::get("boot::workers"); }
constexpr auto kStopBound = std::chrono::seconds(15);

// Runs `pass` on the blocking pool one period after the start and every period after,
// until `token` is cancelled.
template <class Pass>
boost::asio::awaitable<void> every(std::chrono::milliseconds period, runtime::CancellationToken token,
                                   Pass pass, std::string_view what) {
  runtime::IntervalTicker ticker(period);
  auto first = ticker.tick();
  co_await std::move(first);
  for (;;) {
    auto tick = runtime::run_until_cancelled(token, ticker.tick());
    auto ticked = co_await std::move(tick);
    if (!ticked) break;
    auto work = runtime::blocking(pass);
    co_await std::move(work);
  }
  log()->debug("{} cancelled on unmount", what);
}

}  // namespace

uint64_t expire_approvals_pass(const db::DbPool& business, ws::WsManager* hub) {
  uint64_t n = 0;
  try {
    auto conn = business.get();
    n = db::approval_requests::expire_stale(*conn);
  } catch (const std::exception& e) {
    log()->warn("approval expiry pass failed error={}", e.what());
    return 0;
  }
  if (n == 0) return 0;
  log()->info("Expired stale approval requests expired_count={}", n);
  // The pass spans every identity, so it has no per-identity count of its own to send.
  if (hub) {
    hub->broadcast("global", ws::WsMessage::of("ApprovalCountChanged",
                                               boost::json::object{{"pendingCount", 0}}));
  }
  return n;
}

int64_t reap_sub_agents_pass(const db::DbPool& business) {
  static constexpr std::string_view kRetention = "-1 month";
  try {
    auto conn = business.get();
    // Times compared as times, whatever text form each row holds.
    const auto removed = conn->execute(
        "DELETE FROM sub_agents WHERE status IN ('completed', 'failed', 'killed') AND "
        "julianday(COALESCE(ended_at, updated_at)) < julianday('now', ?1)",
        kRetention);
    if (removed > 0) {
      log()->info("agent reaper swept stale terminal sub_agents removed={} retention={}", removed,
                  kRetention);
    }
    return removed;
  } catch (const std::exception& e) {
    log()->warn("agent reaper sweep failed error={}", e.what());
    return 0;
  }
}

UpkeepService::UpkeepService(db::DbPool business, std::shared_ptr<ws::WsManager> hub,
                             std::shared_ptr<llm::service::LlmService> llm, std::string account_id,
                             UpkeepPeriods periods)
    : business_(std::move(business)),
      hub_(std::move(hub)),
      llm_(std::move(llm)),
      account_id_(std::move(account_id)),
      periods_(periods) {}

void UpkeepService::start(runtime::CancellationToken token) {
  std::lock_guard lock(mu_);
  if (token_) return;
  token_ = token;
  auto ex = runtime::current_or_global().executor();
  if (llm_) {
    llm::service::CallerContext caller;
    caller.caller_kind = "compaction";
    caller.account_id = account_id_;
    auto model = std::make_shared<agent::runner::ServiceModel>(llm_, caller);
    auto service = std::make_shared<agent::compaction::CompactionService>(
        agent::compaction::CompactionService::new_with_llm(business_, std::move(model)));
    auto run = [](std::shared_ptr<agent::compaction::CompactionService> s,
                  runtime::CancellationToken t) -> boost::asio::awaitable<void> {
      auto op = s->run_periodic(std::move(t));
      co_await std::move(op);
    };
    tasks_->spawn(ex, run(std::move(service), token.child()), "compaction worker");
  }
  tasks_->spawn(ex,
                every(periods_.approval_expiry, token.child(),
                      [pool = business_, hub = hub_] { expire_approvals_pass(pool, hub.get()); },
                      "approval expiry worker"),
                "approval expiry worker");
  tasks_->spawn(ex,
                every(periods_.agent_reaper, token.child(),
                      [pool = business_] { reap_sub_agents_pass(pool); }, "agent reaper"),
                "agent reaper");
}

boost::asio::awaitable<void> UpkeepService::stop() {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  if (token) token->cancel();
  auto idle = runtime::with_timeout(kStopBound, tasks_->idle());
  const bool ended = co_await std::move(idle);
  if (!ended) log()->warn("upkeep work still running after the account stopped");
}

boot::session::ServiceRegistrar upkeep_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    services.add(std::make_shared<UpkeepService>(mounted.dbs.business, app.ws_manager,
                                                 app.llm_service, mounted.account_id));
  };
}

}  // namespace nolva::app
