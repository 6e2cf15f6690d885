#pragma once

// The mounted account's service set. Each per-account service (call log, gateway sync,
// chat, and every subsystem that joins later) is one AccountService registered with the
// account's AccountServices when the account is built. The set starts them in the order
// they were registered — a service names the services it needs, which must come before
// it — and stops them in reverse, so a service can rely on what it depends on for its
// whole life, the call log outliving every run that files calls into it.
//
// Every service gets a child of the account's token at start: its background work runs
// on children of that token, and nothing of an account outlives stop_all().

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation.hpp"

namespace nolva::account {

class AccountService {
 public:
  virtual ~AccountService() = default;
  // A short stable name, used in logs and by dependents.
  virtual std::string_view name() const = 0;
  // Services that must be started before this one (and stopped after it).
  virtual std::vector<std::string> dependencies() const { return {}; }
  // Starts the service; `token` is its own child of the account token, cancelled at the
  // latest when the service is stopped. Synchronous: long work goes into tasks on
  // children of `token`. An exception leaves the service (and those that need it) out.
  virtual void start(runtime::CancellationToken token) = 0;
  // Ends the service's work: when it returns, nothing of the service runs any more. The
  // set cancels the service's token right after this returns. Must not throw.
  virtual boost::asio::awaitable<void> stop() { co_return; }
};

// Thread-safety: registration happens while the account is built (one thread); start,
// stop and look-ups are safe from any thread afterwards.
class AccountServices {
 public:
  explicit AccountServices(std::string account_id) : account_id_(std::move(account_id)) {}

  const std::string& account_id() const { return account_id_; }

  // Registers a service after those already registered. Throws std::logic_error for a
  // repeated name or a dependency that is not registered (or was skipped) before it.
  void add(std::shared_ptr<AccountService> service);
  // Records a service that this build leaves out, with the reason the log gives.
  void skip(std::string name, std::string reason);

  // Starts every registered service in order with a child of `account_token`. A service
  // whose start throws is logged and left out, and so is every service that needs it.
  void start_all(const runtime::CancellationToken& account_token);
  // Stops the started services in reverse order, each one's token cancelled after its
  // stop(), then cancels the account token for anything still tied to it. Idempotent.
  boost::asio::awaitable<void> stop_all();

  // The running service of type T (the first one registered), or null.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (!e.running) continue;
      if (auto s = std::dynamic_pointer_cast<T>(e.service)) return s;
    }
    return nullptr;
  }
  // Names of the running services, in start order.
  std::vector<std::string> running() const;
  // Names and reasons of the services left out, in the order they were recorded.
  std::vector<std::pair<std::string, std::string>> skipped() const;

 private:
  struct Entry {
    std::shared_ptr<AccountService> service;
    std::string name;
    runtime::CancellationToken token;
    bool running = false;
  };
  bool known(std::string_view name) const;

  const std::string account_id_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> skipped_;
  runtime::CancellationToken account_token_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace nolva::account
