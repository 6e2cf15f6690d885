#include "resources/providers/browser.hpp"

#include <boost/json/object.hpp>
#include <vector>

#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::resources::providers::browser {

namespace {

std::vector<std::string_view> pieces(std::string_view path) {
  return util::split_nonempty(path, '/');
}

bool client_prefix(const std::vector<std::string_view>& p) {
  return p.size() >= 3 && p[0] == "browser" && p[1] == "clients";
}

}  // namespace

std::string_view path_kind(std::string_view path) {
  const auto p = pieces(path);
  if (!client_prefix(p)) return "unknown";
  if (p.size() == 3) return "client";
  if (p[3] != "tabs") return "unknown";
  if (p.size() == 5) return "tab";
  if (p.size() == 6 && p[5] == "cdp") return "cdp";
  return "unknown";
}

bool BrowserResourceProvider::set_tab_disposer(std::shared_ptr<TabDisposer> disposer) {
  std::lock_guard lock(mu_);
  if (tab_disposer_) return false;
  tab_disposer_ = std::move(disposer);
  return true;
}

std::shared_ptr<TabDisposer> BrowserResourceProvider::disposer() const {
  std::lock_guard lock(mu_);
  return tab_disposer_;
}

std::optional<Capacity> BrowserResourceProvider::capacity(std::string_view parent) const {
  const auto p = pieces(parent);
  if (client_prefix(p) && p.size() >= 4 && p[3] == "tabs") {
    if (p.size() == 4) return Capacity{60, 10, OnFull::evict_lru(true)};
    if (p.size() == 5) return Capacity{1, 1, OnFull::reject()};
  }
  return Capacity{};
}

Duration BrowserResourceProvider::default_ttl_for_path(std::string_view path) const {
  const auto kind = path_kind(path);
  if (kind == "tab" || kind == "cdp") return std::chrono::seconds(600);
  return std::chrono::seconds(1200);
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>>
BrowserResourceProvider::on_create(const Lease& lease) {
  co_return boost::json::value(
      boost::json::object{{"kind", path_kind(lease.path)}, {"phase", "2a-stub"}});
}

boost::asio::awaitable<std::expected<void, std::string>> BrowserResourceProvider::on_dispose(
    const Lease& lease) {
  const auto kind = path_kind(lease.path);
  if (kind != "tab" && kind != "cdp") co_return std::expected<void, std::string>{};
  const auto log = logging::get("resources::browser");
  if (const auto* md = lease.metadata.if_object()) {
    if (const auto* adopted = md->if_contains("adopted"); adopted && adopted->is_bool() &&
                                                          adopted->get_bool()) {
      log->debug("on_dispose: adopted lease — returning tab to user, not closing it path={}",
                 lease.path);
      co_return std::expected<void, std::string>{};
    }
  }
  if (auto d = disposer()) {
    co_await d->dispose(lease.path);
  } else {
    log->debug(
        "on_dispose: no TabDisposer wired (offline/test) — lease cleaned but physical tab NOT "
        "closed path={}",
        lease.path);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace nolva::resources::providers::browser
