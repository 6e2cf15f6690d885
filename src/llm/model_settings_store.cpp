#include "llm/model_settings_store.hpp"

#include <map>
#include <system_error>

#include "llm/registry/model_definition.hpp"
#include "llm/router.hpp"
#include "llm/router_build.hpp"
#include "llm/service.hpp"

namespace nolva::llm {

namespace fs = std::filesystem;

namespace {

// An instance without limits of its own: 8 concurrent calls and 50 per minute.
constexpr std::uint32_t kDefaultMaxConcurrent = 8;
constexpr std::uint32_t kDefaultRpm = 50;

// One spelling per directory, so that "a/b" and "a/b/" share a store.
std::string registry_key(const fs::path& dir) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = dir.lexically_normal();
  auto text = key.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

ModelSettingsStore::ModelSettingsStore(fs::path account_dir, ModelSettingsDeps deps)
    : account_dir_(std::move(account_dir)), deps_(std::move(deps)) {}

ModelSettingsStore::Settings ModelSettingsStore::read() const {
  std::lock_guard lock(mu_);
  return Settings::load(account_dir_, *deps_.secrets);
}

std::expected<ModelSettingsStore::Settings, std::string> ModelSettingsStore::update(
    const Change& change, Apply apply_mode) {
  std::lock_guard lock(mu_);
  const Settings before = Settings::load(account_dir_, *deps_.secrets);
  Settings after = before;
  change(after);
  if (auto saved = after.save(account_dir_, *deps_.secrets); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Rebuilding the router forgets every instance's health: a change that changed nothing
  // leaves the running services as they are.
  if (apply_mode == Apply::Reload && after != before) apply(after);
  return after;
}

void ModelSettingsStore::apply_current() {
  std::lock_guard lock(mu_);
  apply(Settings::load(account_dir_, *deps_.secrets));
  overlay_catalog();
}

bool ModelSettingsStore::overlay_catalog() const {
  if (!deps_.service || !deps_.catalog_overlay) return false;
  auto& router = deps_.service->router();
  return deps_.catalog_overlay(
      [&](const boost::json::array& entries) {
        router.swap_registry(registry::effective_models(entries));
      },
      account_dir_);
}

void ModelSettingsStore::apply(const Settings& s) const {
  if (!deps_.service) return;
  auto& service = *deps_.service;
  router::reload_from_account(service.router(), s.instances, s.roles, s.gateway);
  service.clear_protocols();
  // In file order: a later instance of the same id replaces the earlier limiter.
  for (const auto& i : s.instances) {
    service.rate_limiter().configure_instance(
        i.id, i.max_concurrent.value_or(kDefaultMaxConcurrent), i.rpm.value_or(kDefaultRpm));
  }
}

std::shared_ptr<ModelSettingsStore> model_settings_for(const fs::path& account_dir,
                                                       ModelSettingsDeps deps) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<ModelSettingsStore>> stores;
  const std::string key = registry_key(account_dir);
  std::lock_guard lock(mu);
  if (auto found = stores[key].lock()) return found;
  std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<ModelSettingsStore>(account_dir, std::move(deps));
  stores[key] = made;
  return made;
}

}  // namespace nolva::llm
