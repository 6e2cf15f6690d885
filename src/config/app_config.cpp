#include "config/app_config.hpp"

#include "log/logging.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include "config/dirs.hpp"
#include "config/toml_form.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace nolva::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "config::mod";

std::shared_ptr<spdlog::logger> logger() { return logging::get(kLogTarget); }

// What the process knows about its configuration file. One lock serialises
// every save, so that the file always holds one complete record.
struct FileState {
  std::mutex mu;
  std::optional<fs::path> loaded;
  // Files that exist but failed to load (absolute, normalised).
  std::set<fs::path> failed;
};

FileState& file_state() {
  static FileState s;
  return s;
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

void remember_failed(const fs::path& p) {
  auto& st = file_state();
  std::lock_guard lock(st.mu);
  st.failed.insert(normal(p));
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void fill_credentials(AppConfig& cfg, secrets::CredentialStore& store) {
  try {
    for (auto& inst : cfg.models.instances) {
      if (!inst.api_key.empty()) continue;
      if (auto key = store.get(model_key_account(inst.id))) inst.api_key = std::move(*key);
    }
    if (cfg.browser_bridge.token.empty()) {
      if (auto token = store.get(kBridgeTokenAccount)) cfg.browser_bridge.token = std::move(*token);
    }
  } catch (const std::exception& e) {
    logger()->warn("Credential store unavailable, credentials not loaded: {}", e.what());
  }
}

// Writes only what changed, so that frequent saves do not churn the key-ring.
void put_credential(secrets::CredentialStore& store, std::string_view account,
                    std::string_view secret) {
  const auto current = store.get(account);
  if (secret.empty()) {
    if (current) store.remove(account);
  } else if (current != secret) {
    store.set(account, secret);
  }
}

// Renames a file that failed to load out of the way of a save, keeping it.
std::expected<void, std::string> set_aside(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::path target;
  try {
    target = util::set_file_aside(path);
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot set aside {}: {}", path.string(), e.code().message()));
  }
  logger()->warn("Config file {} could not be loaded; kept as {} before saving", path_text(path),
                 path_text(target));
  return {};
}

}  // namespace

std::string model_key_account(std::string_view instance_id) {
  return "model:" + std::string(instance_id);
}

std::expected<AppConfig, std::string> AppConfig::load(const std::optional<fs::path>& path,
                                                      secrets::CredentialStore& store) {
  AppConfig cfg = make_default();
  // The location is fixed by the built-in default, before the file or the
  // environment could move it.
  // Never the working directory: a folder the app happens to be started from must not
  // be able to point it elsewhere.
  std::vector<fs::path> candidates;
  candidates.push_back(path ? *path : fs::path(cfg.general.data_directory) / "config.toml");
  std::optional<fs::path> found;
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    found = candidate;
    {
      std::lock_guard lock(file_state().mu);
      // Absolute, so that a later change of the working directory cannot
      // send saves elsewhere.
      file_state().loaded = normal(candidate);
    }
    const bool regular = S_ISREG(st.st_mode);
    std::string text;
    try {
      text = util::read_file(candidate);
    } catch (const std::system_error& e) {
      if (regular) remember_failed(candidate);
      return std::unexpected(std::string(e.what()));
    }
    if (!util::is_valid_utf8(text)) {
      remember_failed(candidate);
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    auto parsed = from_toml(text);
    if (!parsed) {
      remember_failed(candidate);
      return std::unexpected(std::move(parsed.error()));
    }
    cfg = std::move(*parsed);
    logger()->info("Loaded config from: {}", path_text(candidate));
    break;
  }
  if (!found) {
    std::lock_guard lock(file_state().mu);
    file_state().loaded = normal(candidates.front());
  }
  fill_credentials(cfg, store);
  cfg.apply_env_overrides();
  logger()->info("Config resolved api_base={} ws_url={}", cfg.platform.api_base,
                 cfg.platform.ws_url);
  return cfg;
}

void AppConfig::apply_env_overrides() {
  const auto set = [](const char* name, std::string& member) {
    if (auto v = env_text(name)) member = std::move(*v);
  };
  set("NOLVAAI_LANGUAGE", general.language);
  set("NOLVAAI_THEME", general.theme);
  set("NOLVAAI_DATA_DIR", general.data_directory);
  set("NOLVAAI_PLATFORM_API_BASE", platform.api_base);
  set("NOLVAAI_PLATFORM_WS_URL", platform.ws_url);
  set("NOLVAAI_PLATFORM_PORTAL_BASE", platform.portal_base);
  set("NOLVAAI_PLATFORM_GATEWAY_BASE", platform.gateway_base);
  set("NOLVAAI_LOG_LEVEL", advanced.log_level);
  if (auto v = env_text("NOLVAAI_HTTP_PROXY")) advanced.http_proxy = std::move(*v);
}

std::expected<std::string, std::string> AppConfig::to_toml() const {
  AppConfig copy = *this;
  for (auto& inst : copy.models.instances) inst.api_key.clear();
  return toml_form::to_text(copy);
}

std::expected<AppConfig, std::string> AppConfig::from_toml(std::string_view text) {
  auto doc = toml_form::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->read<AppConfig>();
}

boost::json::value AppConfig::to_json() const {
  return *util::json::write(*this, util::json::Form::Json);
}

std::expected<AppConfig, util::json::ReadError> AppConfig::from_json(
    const boost::json::value& v, const util::json::DuplicateKeys* dups) {
  return util::json::read<AppConfig>(v, util::json::Form::Json, dups);
}

std::expected<void, std::string> AppConfig::save(const fs::path& path,
                                                 secrets::CredentialStore& store) const {
  auto& st = file_state();
  std::lock_guard lock(st.mu);
  auto text = to_toml();
  if (!text) return std::unexpected(std::move(text.error()));
  // Secrets go to the store first: if that fails, the file keeps whatever it
  // held, and no key is dropped from both places.
  try {
    for (const auto& inst : models.instances) {
      put_credential(store, model_key_account(inst.id), inst.api_key);
    }
    put_credential(store, kBridgeTokenAccount, browser_bridge.token);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("credential store: {}", e.what()));
  }
  if (auto it = st.failed.find(normal(path)); it != st.failed.end()) {
    if (auto aside = set_aside(path); !aside) return aside;
    st.failed.erase(it);
  }
  // A symlinked file (a dotfiles checkout, say) is updated where it lives
  // rather than replaced by a plain file.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec)
      return std::unexpected(fmt::format("cannot resolve {}: {}", path.string(), ec.message()));
  }
  try {
    util::write_file_atomic(target, *text, 0600);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

fs::path config_file_path() {
  auto& st = file_state();
  {
    std::lock_guard lock(st.mu);
    if (st.loaded) return *st.loaded;
  }
  return fs::path(default_data_directory()) / "config.toml";
}

std::expected<void, std::string> save(const AppConfig& config, secrets::CredentialStore& store) {
  return config.save(config_file_path(), store);
}

}  // namespace nolva::config
