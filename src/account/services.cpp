#include "account/services.hpp"

#include <algorithm>
#include <stdexcept>

#include "log/logging.hpp"

namespace nolva::account {

namespace {
auto log() { return logging::get("account::services"); }
}  // namespace

bool AccountServices::known(std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const Entry& e) { return e.name == name; });
}

void AccountServices::add(std::shared_ptr<AccountService> service) {
  if (!service) throw std::logic_error("account service is null");
  std::lock_guard lock(mu_);
  if (started_) throw std::logic_error("account services already started");
  std::string name(service->name());
  if (known(name)) throw std::logic_error("account service registered twice: " + name);
  for (const auto& dep : service->dependencies()) {
    if (!known(dep)) {
      throw std::logic_error("account service " + name + " needs " + dep +
                             ", which is not registered before it");
    }
  }
  entries_.push_back(Entry{std::move(service), std::move(name), {}, false});
}

void AccountServices::skip(std::string name, std::string reason) {
  log()->info("account service skipped account_id={} service={} reason={}", account_id_, name,
              reason);
  std::lock_guard lock(mu_);
  skipped_.emplace_back(std::move(name), std::move(reason));
}

void AccountServices::start_all(const runtime::CancellationToken& account_token) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    account_token_ = account_token;
  }
  // The entries no longer change once started_ is set, so they are walked without the
  // lock: a service's start may look up the ones started before it.
  std::vector<std::string> failed;
  std::string names;
  for (auto& e : entries_) {
    const auto deps = e.service->dependencies();
    const auto missing = std::ranges::find_if(deps, [&](const std::string& d) {
      return std::ranges::find(failed, d) != failed.end();
    });
    if (missing != deps.end()) {
      log()->warn(
          "account service not started: it needs a service that did not start "
          "account_id={} service={} needs={}",
          account_id_, e.name, *missing);
      failed.push_back(e.name);
      continue;
    }
    runtime::CancellationToken token = account_token.child();
    try {
      e.service->start(token);
    } catch (const std::exception& ex) {
      token.cancel();
      failed.push_back(e.name);
      log()->error("account service failed to start account_id={} service={} error={}",
                   account_id_, e.name, ex.what());
      continue;
    }
    {
      std::lock_guard lock(mu_);
      e.token = token;
      e.running = true;
    }
    if (!names.empty()) names += ",";
    names += e.name;
  }
  log()->info("account services started account_id={} services={}", account_id_, names);
}

boost::asio::awaitable<void> AccountServices::stop_all() {
  std::vector<Entry> to_stop;
  runtime::CancellationToken account_token;
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return;
    stopped_ = true;
    account_token = account_token_;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->running) to_stop.push_back(*it);
      it->running = false;
    }
  }
  for (auto& e : to_stop) {
    try {
      co_await e.service->stop();
    } catch (const std::exception& ex) {
      log()->error("account service failed to stop cleanly account_id={} service={} error={}",
                   account_id_, e.name, ex.what());
    }
    e.token.cancel();
  }
  account_token.cancel();
  log()->info("account services stopped account_id={}", account_id_);
}

std::vector<std::string> AccountServices::running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.running) out.push_back(e.name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> AccountServices::skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

}  // namespace nolva::account
