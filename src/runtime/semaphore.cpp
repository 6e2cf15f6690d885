#include "runtime/semaphore.hpp"

#include <stdexcept>
#include <utility>

namespace nolva::runtime {
namespace detail {

struct SemaphoreState : WaitHost, std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t permits) : total(permits), available(permits) {
    // A cancelled request at the head may have been holding back smaller ones behind it.
    waiters.on_cancel([this] { grant_waiters(); });
  }

  // Holds mu. Grants queued requests from the front while they fit.
  void grant_waiters() {
    while (!waiters.empty() && waiters.front_payload() <= available) {
      const std::size_t n = waiters.front_payload();
      available -= n;
      waiters.wake_front(Semaphore::Permit(shared_from_this(), n));
    }
  }

  // Holds mu. A request is served at once only when nobody is queued before it.
  std::optional<Semaphore::Permit> try_take(std::size_t n) {
    if (!waiters.empty() || available < n) return std::nullopt;
    available -= n;
    return Semaphore::Permit(shared_from_this(), n);
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mu);
    available += n;
    grant_waiters();
  }

  std::size_t total;
  std::size_t available;
  Waiters<Semaphore::Permit, std::size_t> waiters;  // payload: permits wanted
};

}  // namespace detail

Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->give_back(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() {
  std::lock_guard lock(state_->mu);
  state_->waiters.fail_all(detail::aborted_error());
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  {
    std::lock_guard lock(state_->mu);
    if (n == 0 || n > state_->total)
      throw std::invalid_argument("semaphore request outside 1..total permits");
  }
  auto s = state_;
  return detail::wait_for<Permit, std::size_t>(s, s->waiters, n,
                                               [s](std::size_t& n) { return s->try_take(n); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mu);
  if (n == 0 || n > state_->total) return std::nullopt;
  return state_->try_take(n);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->total += n;
  state_->available += n;
  state_->grant_waiters();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

}  // namespace nolva::runtime
