#pragma once

// The periodic upkeep of a mounted account's business data, tied to the account's token:
// - compaction: long stored conversations are summarised every 300 s;
// - approval expiry: every 600 s, pending approval requests past their expiry or older
//   than three days turn expired (the UI is told when any did);
// - agent reaper: once a day, sub-agent rows that ended more than a month ago go.
// Each loop's first pass comes one period after the start.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "account/services.hpp"
#include "boot/session.hpp"
#include "db/pool.hpp"
#include "runtime/task_group.hpp"
#include "state/app_state.hpp"

namespace nolva::app {

struct UpkeepPeriods {
  std::chrono::milliseconds approval_expiry{600'000};
  std::chrono::milliseconds agent_reaper{86'400'000};
};

// One pass of each; exposed for tests. The number of rows changed.
uint64_t expire_approvals_pass(const db::DbPool& business, ws::WsManager* hub);
int64_t reap_sub_agents_pass(const db::DbPool& business);

class UpkeepService : public account::AccountService {
 public:
  // `llm` may be null (no compaction).
  UpkeepService(db::DbPool business, std::shared_ptr<ws::WsManager> hub,
                std::shared_ptr<llm::service::LlmService> llm, std::string account_id,
                UpkeepPeriods periods = {});
  std::string_view name() const override { return "upkeep"; }
  void start(runtime::CancellationToken token) override;
  boost::asio::awaitable<void> stop() override;

 private:
  db::DbPool business_;
  std::shared_ptr<ws::WsManager> hub_;
  std::shared_ptr<llm::service::LlmService> llm_;
  std::string account_id_;
  UpkeepPeriods periods_;
  std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
  std::mutex mu_;
  std::optional<runtime::CancellationToken> token_;
};

boot::session::ServiceRegistrar upkeep_service_registrar();

}  // namespace nolva::app
