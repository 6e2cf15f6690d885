#include "agent/tools/approval/waiters.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "runtime/blocking.hpp"

namespace nolva::agent::tools::approval {

namespace asio = boost::asio;

ApprovalWaiters::Registration ApprovalWaiters::register_waiter(std::string approval_id) {
  auto [sender, receiver] = runtime::oneshot<ApprovalWakeup>();
  std::optional<runtime::OneShotSender<ApprovalWakeup>> dropped;
  Registration reg{approval_id, 0, std::move(receiver), false};
  {
    std::lock_guard lock(mu_);
    reg.seq = next_seq_++;
    auto it = entries_.find(approval_id);
    if (it != entries_.end()) {
      dropped.emplace(std::move(it->second.sender));
      it->second = Entry{reg.seq, std::move(sender)};
      reg.replaced_older = true;
    } else {
      entries_.emplace(std::move(approval_id), Entry{reg.seq, std::move(sender)});
    }
  }
  // `dropped` goes out of scope here, outside the lock: the older receiver wakes closed.
  return reg;
}

void ApprovalWaiters::finish(const Registration& reg) {
  std::optional<runtime::OneShotSender<ApprovalWakeup>> dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(reg.approval_id);
  if (it != entries_.end() && it->second.seq == reg.seq) {
    dropped.emplace(std::move(it->second.sender));
    entries_.erase(it);
  }
}

bool ApprovalWaiters::fire_waiter(std::string_view approval_id, ApprovalWakeup wakeup) {
  std::optional<runtime::OneShotSender<ApprovalWakeup>> sender;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(approval_id));
    if (it == entries_.end()) return false;
    sender.emplace(std::move(it->second.sender));
    entries_.erase(it);
  }
  // Removed before sending: two answers for one id can never both reach this waiter.
  sender->send(std::move(wakeup));
  return true;
}

bool ApprovalWaiters::contains(std::string_view approval_id) const {
  std::lock_guard lock(mu_);
  return entries_.contains(std::string(approval_id));
}

asio::awaitable<WaitOutcome> await_registered(ApprovalWaiters::Registration& reg,
                                              std::uint64_t timeout_ms,
                                              runtime::CancellationToken token,
                                              runtime::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = clock.now() + std::chrono::milliseconds(timeout_ms);
  auto stop = token.cancelled();
  auto answer = reg.receiver.receive();
  auto timer = clock.sleep_until(deadline);
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(stop), asio::deferred),
                                              asio::co_spawn(ex, std::move(answer), asio::deferred),
                                              asio::co_spawn(ex, std::move(timer), asio::deferred));
  auto [order, stop_error, answer_error, received, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Fixed precedence when several were ready together: the Stop, then the answer.
  if (token.is_cancelled()) co_return outcome::Cancelled{};
  if (order[0] == 1) {
    if (answer_error) std::rethrow_exception(answer_error);
    if (received) co_return outcome::Answered{std::move(*received)};
    co_return outcome::Superseded{};
  }
  if (order[0] == 0) {
    if (stop_error) std::rethrow_exception(stop_error);
    co_return outcome::Cancelled{};
  }
  if (timer_error) std::rethrow_exception(timer_error);
  co_return outcome::TimedOut{};
}

asio::awaitable<WaitOutcome> wait_for_approval(std::string approval_id, std::uint64_t timeout_ms,
                                               runtime::CancellationToken token,
                                               db::DbPool pool, ApprovalWaiters& waiters,
                                               runtime::Clock& clock) {
  auto reg = waiters.register_waiter(approval_id);
  WaiterGuard guard(waiters, reg);
  if (reg.replaced_older) {
    logging::get("agent::tools::approval")
        ->warn("wait_for_approval: replacing existing waiter approval_id={}", approval_id);
  }
  std::optional<db::approval_requests::ApprovalRequest> row;
  try {
    row = co_await runtime::blocking([&] {
      auto conn = pool.get();
      return db::approval_requests::get_by_id(*conn, approval_id);
    });
  } catch (const std::exception&) {
    // A failed read is dropped: the wait goes on and an answer still arrives by fire_waiter.
  }
  if (row && row->status != "pending") {
    co_return outcome::Answered{ApprovalWakeup{row->status, row->response}};
  }
  co_return co_await await_registered(reg, timeout_ms, std::move(token), clock);
}

}  // namespace nolva::agent::tools::approval
