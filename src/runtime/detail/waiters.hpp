#pragma once

// The one waiting mechanism under every primitive of the kit: a FIFO of parked
// coroutines, each woken with a value chosen by whoever wakes it.
//
// Why not asio::experimental::concurrent_channel: in Boost 1.81 its close() discards the
// values still buffered and never wakes senders parked on a full channel, and nothing
// else in Asio parks a coroutine on an arbitrary condition with per-operation cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace nolva::runtime {
namespace asio = boost::asio;
}

namespace nolva::runtime::detail {

// Base of each primitive's shared state. `mu` guards that state and its Waiters.
struct WaitHost {
  std::mutex mu;
};

// The exception a parked operation completes with when its cancellation slot fires.
inline std::exception_ptr aborted_error() {
  static const std::exception_ptr e =
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  return e;
}

// A FIFO of coroutines parked until woken with an `R`. `P` is what each waiter brings
// along (a sender's value, a wanted permit count, a deadline).
//
// Thread-safety: every member is called with the owning WaitHost's mutex held.
// Completion never runs a coroutine inline: the result is posted to the waiter's own
// executor, so wakers may hold locks. A parked waiter keeps its executor's context busy
// (outstanding work), as a pending Asio operation does.
// Invariant: a waiter is completed exactly once, by a waker or by its cancellation,
// whichever takes the mutex first; R must be default-constructible for the latter.
template <class R, class P = std::monostate>
class Waiters {
 public:
  struct Waiter {
    P payload;
    std::move_only_function<void(std::exception_ptr, R)> handler;
    asio::any_io_executor executor;  // tracked: counts as outstanding work while parked
    bool queued = false;
    typename std::list<std::shared_ptr<Waiter>>::iterator pos;
    Waiters* owner = nullptr;
    std::weak_ptr<WaitHost> host;
  };

  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Called with the mutex held after a cancelled waiter has left, for owners whose
  // queue head can change what the waiters behind it may get (a semaphore).
  void on_cancel(std::function<void()> f) { on_cancel_ = std::move(f); }

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  P& front_payload() { return list_.front()->payload; }

  void wake_front(R r) {
    auto w = take(list_.begin());
    complete(*w, nullptr, std::move(r));
  }

  // Wakes every waiter with result(payload).
  template <class F>
  void wake_all(F&& result) {
    while (!list_.empty()) {
      auto w = take(list_.begin());
      complete(*w, nullptr, result(w->payload));
    }
  }

  // Wakes the waiters for which pick(payload) gives a value, keeping the others in order.
  template <class F>
  void wake_where(F&& pick) {
    for (auto it = list_.begin(); it != list_.end();) {
      auto next = std::next(it);
      if (std::optional<R> r = pick((*it)->payload)) {
        auto w = take(it);
        complete(*w, nullptr, std::move(*r));
      }
      it = next;
    }
  }

  void fail_all(std::exception_ptr e) {
    while (!list_.empty()) complete(*take(list_.begin()), e, R{});
  }

  // Parks a completion handler. Called from an initiation with the mutex held.
  template <class Handler>
  void park(const std::shared_ptr<WaitHost>& host, P payload, Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>();
    w->payload = std::move(payload);
    w->executor = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                               asio::execution::outstanding_work.tracked);
    w->handler = std::forward<Handler>(handler);
    w->owner = this;
    w->host = host;
    w->queued = true;
    w->pos = list_.insert(list_.end(), w);
    if (slot.is_connected()) {
      // The slot handler outlives the operation (Asio replaces it at the next
      // operation), so it holds only weak references and checks `queued`.
      slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        auto host = w->host.lock();
        if (!host) return;
        std::lock_guard lock(host->mu);
        if (!w->queued) return;
        auto self = w->owner->take(w->pos);
        complete(*self, aborted_error(), R{});
        if (self->owner->on_cancel_) self->owner->on_cancel_();
      });
    }
  }

  // Completes a handler at once (the operation did not need to park).
  template <class Handler>
  static void complete_now(Handler&& handler, R r) {
    auto ex = asio::any_io_executor(asio::get_associated_executor(handler));
    asio::post(ex, [h = std::forward<Handler>(handler), r = std::move(r)]() mutable {
      std::move(h)(nullptr, std::move(r));
    });
  }

 private:
  std::shared_ptr<Waiter> take(typename std::list<std::shared_ptr<Waiter>>::iterator it) {
    auto w = std::move(*it);
    list_.erase(it);
    w->queued = false;
    return w;
  }

  static void complete(Waiter& w, std::exception_ptr e, R r) {
    auto ex = std::move(w.executor);
    asio::post(ex,
               [h = std::move(w.handler), e, r = std::move(r)]() mutable { h(e, std::move(r)); });
  }

  std::list<std::shared_ptr<Waiter>> list_;
  std::function<void()> on_cancel_;
};

// Shared by the sending handles of a primitive whose receivers end when the last sender
// goes (broadcast, watch): destroying it closes the state.
template <class State>
struct ClosesOnLastHandle {
  explicit ClosesOnLastHandle(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~ClosesOnLastHandle() { state->close(); }
  ClosesOnLastHandle(const ClosesOnLastHandle&) = delete;
  ClosesOnLastHandle& operator=(const ClosesOnLastHandle&) = delete;
  std::shared_ptr<State> state;
};

// Waits until `attempt(payload)` (run under host->mu) yields a value, parking in `q`
// between tries; a waker may instead complete the waiter with a value of its own.
// Completes with asio::error::operation_aborted when cancelled while parked.
template <class R, class P, class Attempt>
asio::awaitable<R> wait_for(std::shared_ptr<WaitHost> host, Waiters<R, P>& q, P payload,
                            Attempt attempt) {
  std::optional<R> ready;
  {
    std::lock_guard lock(host->mu);
    ready = attempt(payload);
  }
  if (ready) co_return std::move(*ready);
  // Only reference captures in this co_await expression: see the note in runtime.hpp.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, R)>(
      [&](auto handler) {
        std::lock_guard lock(host->mu);
        if (std::optional<R> r = attempt(payload)) {
          Waiters<R, P>::complete_now(std::move(handler), std::move(*r));
        } else {
          q.park(host, std::move(payload), std::move(handler));
        }
      },
      asio::use_awaitable);
}

}  // namespace nolva::runtime::detail
