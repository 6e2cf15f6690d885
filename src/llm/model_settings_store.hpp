#pragma once

// The one owner of an account's "models.toml": the file, the lock every read-change-write of
// it holds, and the step that puts a saved change in effect in the running model services
// (router tables, protocol clients, rate limits, the cached catalogue overlay).
//
// Start-up, the gateway sync and the model routes all reach the file through the store of
// the mounted account, so a change made by one cannot overwrite a change made by another.
//
// Thread-safety: every member may be called from any thread. read(), update() and
// apply_current() block (file and credential-store I/O, under the store's lock): call them
// on the blocking pool, never on an io thread.

#include <boost/json/array.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "llm/account_config.hpp"

namespace nolva::llm::service {
class LlmService;
}

namespace nolva::llm {

// Hands the account's cached model catalogue (its entries, when there is a non-empty one) to
// `sink`; false when there is none. The gateway client owns that cache.
using CatalogOverlay =
    std::function<bool(const std::function<void(const boost::json::array& entries)>& sink,
                       const std::filesystem::path& account_dir)>;

// What a store works with besides its file.
struct ModelSettingsDeps {
  // Holds the instance and gateway keys; the file holds them empty. Required.
  std::shared_ptr<secrets::CredentialStore> secrets;
  // The running services that follow the file; none: changes are only saved.
  std::shared_ptr<service::LlmService> service;
  // The cached catalogue laid over the built-in one; none: no overlay.
  CatalogOverlay catalog_overlay;
};

class ModelSettingsStore {
 public:
  using Settings = account_config::AccountModelsConfig;
  // Edits the settings in place; may throw to abandon the update (nothing is written then).
  using Change = std::function<void(Settings&)>;
  // What follows a successful save: the running services rebuilt from the saved settings
  // when they differ from the settings read (Reload), or nothing (FileOnly, for a change
  // the caller has already made in the router itself, such as a role chain).
  enum class Apply : std::uint8_t { Reload, FileOnly };

  ModelSettingsStore(std::filesystem::path account_dir, ModelSettingsDeps deps);
  ModelSettingsStore(const ModelSettingsStore&) = delete;
  ModelSettingsStore& operator=(const ModelSettingsStore&) = delete;

  const std::filesystem::path& account_dir() const { return account_dir_; }

  // The settings as the file holds them now (defaults when missing or broken), keys filled
  // in from the credential store.
  Settings read() const;

  // Read, change, save (keys to the credential store, then the file replaced atomically) and
  // apply, as one step under the store's lock. Returns the settings as saved, or the failing
  // save step's text (nothing applied then). An exception of `change` propagates with the
  // file untouched.
  std::expected<Settings, std::string> update(const Change& change, Apply apply = Apply::Reload);

  // Start-up and mount: the running services rebuilt from the file, then the cached
  // catalogue laid over the built-in one.
  void apply_current();

  // The cached catalogue laid over the built-in model catalogue; false when there is none
  // (or no overlay or service is configured).
  bool overlay_catalog() const;

 private:
  // Router tables, protocol clients and rate limits from `settings`.
  void apply(const Settings& settings) const;

  const std::filesystem::path account_dir_;
  const ModelSettingsDeps deps_;
  mutable std::mutex mu_;
};

// The store of `account_dir`: one instance per directory for as long as anyone holds it, so
// every user of a mounted account's settings shares one lock. A new store is made with
// `deps`; an existing one keeps the dependencies it was made with.
std::shared_ptr<ModelSettingsStore> model_settings_for(const std::filesystem::path& account_dir,
                                                       ModelSettingsDeps deps);

}  // namespace nolva::llm
