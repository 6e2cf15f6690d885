#pragma once

// The provider of everything under /browser: clients, their tabs and the DevTools path
// below a tab.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "resources/provider.hpp"

namespace nolva::resources::providers::browser {

// Closes the physical tab a lease path names. Its one implementation lives in the
// browser bridge and is plugged in after start-up.
class TabDisposer {
 public:
  virtual ~TabDisposer() = default;
  // Never fails; does nothing for a path that names no tab it knows.
  virtual boost::asio::awaitable<void> dispose(std::string path) = 0;
};

// "client", "tab", "cdp" or "unknown".
std::string_view path_kind(std::string_view path);

// Capacities: 60 tabs per client and 10 per owner (evicting another owner's least
// recently used idle tab), one lease below a tab; lifetimes 600 s for tabs, 1200 s for
// the rest. Ending a tab lease closes its tab unless the tab was adopted from the user.
// Thread-safety: every member may be called from any thread.
class BrowserResourceProvider final : public ResourceProvider {
 public:
  explicit BrowserResourceProvider(std::string pattern = "/browser/**")
      : pattern_(std::move(pattern)) {}

  // Fills the disposer slot once; a second call leaves the first disposer in place and
  // returns false.
  bool set_tab_disposer(std::shared_ptr<TabDisposer> disposer);

  std::string pattern() const override { return pattern_; }
  std::optional<Capacity> capacity(std::string_view parent) const override;
  Duration default_ttl() const override { return std::chrono::seconds(1200); }
  Duration default_ttl_for_path(std::string_view path) const override;
  DeathPolicy death_policy() const override { return DeathPolicy{std::chrono::seconds(60)}; }
  boost::asio::awaitable<std::expected<boost::json::value, std::string>> on_create(
      const Lease& lease) override;
  boost::asio::awaitable<std::expected<void, std::string>> on_dispose(const Lease& lease) override;

 private:
  std::shared_ptr<TabDisposer> disposer() const;

  std::string pattern_;
  mutable std::mutex mu_;
  std::shared_ptr<TabDisposer> tab_disposer_;
};

}  // namespace nolva::resources::providers::browser
