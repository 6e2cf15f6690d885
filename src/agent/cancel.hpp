#pragma once

// The stop flag of one agent run, shared (by reference counting) between the run and
// everyone who may stop it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nolva::agent::cancel {

// Thread-safety: any task may trip the token at any time; reading and setting need no lock.
class CancelToken {
 public:
  // How often a waiter looks at the flag: a trip is noticed at most this late.
  static constexpr std::chrono::milliseconds kPollInterval{100};

  // Tripping a tripped token changes nothing.
  void cancel() { flag_.store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_.load(std::memory_order_acquire); }

  // Completes once the flag is set: at once when it already is, else at the first poll
  // after the trip. Cancellable through Asio like any timer wait; callers race it
  // against their real work.
  boost::asio::awaitable<void> cancelled() const;

 private:
  std::atomic<bool> flag_{false};
};

// The tokens of the runs working in each conversation of the mounted account; the Stop
// action looks a conversation's token up and trips it. Thread-safe; every operation is
// atomic on its key.
class ActiveCancelTokens {
 public:
  // Registers `token` for the conversation, replacing an earlier one.
  void insert(std::string conversation_id, std::shared_ptr<CancelToken> token);
  // Removes the entry only while it still holds `token` (a newer run keeps its own).
  void remove(std::string_view conversation_id, const std::shared_ptr<CancelToken>& token);
  std::shared_ptr<CancelToken> get(std::string_view conversation_id) const;
  // Trips every registered token (entries stay); the number tripped.
  std::size_t cancel_all() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CancelToken>> tokens_;
};

}  // namespace nolva::agent::cancel
