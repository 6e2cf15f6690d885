#include "boot/setup.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include "auth/keychain.hpp"
#include "auth/pretty_json.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::boot::setup {

namespace fs = std::filesystem;
namespace account_index = auth::account_index;

namespace {

auto log() { return logging::get("boot::setup"); }

// What a single-account installation kept directly in the data directory, in the
// order it is moved.
constexpr std::array<std::string_view, 18> kLegacyEntries = {"nolvaai.db",
                                                             "nolvaai.db-wal",
                                                             "nolvaai.db-shm",
                                                             "rag.db",
                                                             "rag.db-wal",
                                                             "rag.db-shm",
                                                             "task_queue.db",
                                                             "task_queue.db-wal",
                                                             "task_queue.db-shm",
                                                             "site_map.db",
                                                             "site_map.db-wal",
                                                             "site_map.db-shm",
                                                             "agents",
                                                             "vault",
                                                             "entity_media",
                                                             "models",
                                                             "nolvaai-agent",
                                                             "recording_store"};

bool entry_present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

int64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

// Takes the token out of a sign-in state, into the credential store under `account_id`.
// Returns false (state untouched) when the store refuses it.
bool move_token_to_store(boost::json::object& state, std::string_view account_id,
                         secrets::CredentialStore& store, std::string& error) {
  auto* token = state.if_contains("token");
  if (token == nullptr || !token->is_string() || token->get_string().empty()) return true;
  try {
    auth::keychain::store_account_token(
        account_id, std::string_view(token->get_string().data(), token->get_string().size()),
        store);
  } catch (const AppError& e) {
    error = e.text();
    return false;
  }
  *token = nullptr;
  return true;
}

}  // namespace

config::AppConfig load_config(secrets::CredentialStore& store) {
  auto loaded = config::AppConfig::load(std::nullopt, store);
  if (loaded) return std::move(*loaded);
  // The damaged file stays where it is until the first save sets it aside.
  log()->error("Config file {} could not be loaded ({}); running on defaults, the file is kept",
               config::config_file_path().string(), loaded.error());
  config::AppConfig defaults = config::AppConfig::make_default();
  defaults.apply_env_overrides();
  return defaults;
}

void shelve_legacy_layout_if_present(const fs::path& data_dir) {
  if (!entry_present(data_dir / "nolvaai.db") || entry_present(data_dir / "accounts")) return;
  const fs::path stash = data_dir / ("_legacy_" + std::to_string(unix_seconds()));
  std::error_code ec;
  fs::create_directories(stash, ec);
  if (ec) {
    log()->warn("legacy shelving: create stash dir failed, skipping migration error={} stash={}",
                ec.message(), stash.string());
    return;
  }
  int moved = 0;
  for (std::string_view name : kLegacyEntries) {
    const fs::path src = data_dir / name;
    if (!entry_present(src)) continue;
    const fs::path dst = stash / name;
    fs::rename(src, dst, ec);
    if (ec) {
      log()->warn("legacy shelving: rename failed error={} src={} dst={}", ec.message(),
                  src.string(), dst.string());
      continue;
    }
    ++moved;
  }
  log()->warn(
      "legacy single-account layout detected; entries shelved — login required to populate "
      "accounts/<id>/ stash={} moved={}",
      stash.string(), moved);
}

std::expected<AccountLayout, std::string> resolve_account_layout(const config::AppConfig& config) {
  AccountLayout out;
  out.data_dir = fs::path(config.general.data_directory);
  std::error_code ec;
  fs::create_directories(out.data_dir, ec);
  if (ec) {
    return std::unexpected("Failed to create data directory '" + out.data_dir.string() +
                           "': " + ec.message());
  }
  shelve_legacy_layout_if_present(out.data_dir);

  out.index = account_index::Index::load(out.data_dir);
  out.account_id = std::string(account_index::kInitDir);
  if (out.index.active_id) {
    if (account_index::is_safe_account_id(*out.index.active_id)) {
      out.account_id = *out.index.active_id;
    } else {
      // An id from a tampered or damaged index must not choose a path outside
      // "accounts"; the run starts signed out instead.
      log()->warn(
          "index names an active account that is not a valid folder name; starting "
          "signed out account_id={}",
          *out.index.active_id);
    }
  }
  out.account_dir = out.data_dir / "accounts" / out.account_id;
  fs::create_directories(out.account_dir, ec);
  if (ec) {
    return std::unexpected("Failed to create account data dir '" + out.account_dir.string() +
                           "': " + ec.message());
  }
  if (!util::is_valid_utf8(out.account_dir.native())) {
    return std::unexpected("Non-UTF8 data dir path: " + config::path_text(out.account_dir));
  }
  out.account_dir_text = out.account_dir.native();
  log()->info("boot resolved account-scoped data dir account_id={} data_dir={} accounts_known={}",
              out.account_id, out.account_dir_text, out.index.accounts.size());
  return out;
}

void consume_pending_auth_state(const fs::path& account_dir, const db::DbPool& business,
                                secrets::CredentialStore& store) {
  const fs::path sidecar = account_dir / kAuthStateFile;
  if (!entry_present(sidecar)) return;
  std::string text;
  try {
    text = util::read_file(sidecar);
  } catch (const std::system_error& e) {
    log()->warn(
        "consume_pending_auth_state: read failed; leaving sidecar in place for next boot "
        "error={} sidecar={}",
        e.what(), sidecar.string());
    return;
  }
  // A text that is not a JSON object is stored as it is; the account manager discards
  // what it cannot read.
  if (auto doc = util::json::parse(text); doc && doc->value.is_object()) {
    auto& state = doc->value.get_object();
    std::string error;
    if (!move_token_to_store(state, account_dir.filename().native(), store, error)) {
      log()->warn(
          "consume_pending_auth_state: token could not be moved to the credential store; "
          "leaving sidecar in place error={} sidecar={}",
          error, sidecar.string());
      return;
    }
    text = auth::dump_pretty(doc->value);
  }
  try {
    auto conn = business.get();
    conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_state', ?1)", text);
  } catch (const std::exception& e) {
    log()->warn(
        "consume_pending_auth_state: INSERT into config failed; leaving sidecar in place "
        "error={}",
        e.what());
    return;
  }
  std::error_code ec;
  fs::remove(sidecar, ec);
  if (ec) {
    log()->warn(
        "consume_pending_auth_state: rm sidecar failed (already loaded into DB; benign) "
        "error={} sidecar={}",
        ec.message(), sidecar.string());
  }
  log()->info("consume_pending_auth_state: hot session restored from sidecar → DB");
}

std::expected<void, std::string> write_pending_auth_state(const fs::path& data_dir,
                                                          std::string_view account_id,
                                                          boost::json::object state,
                                                          secrets::CredentialStore& store) {
  auto dir = account_index::account_dir(data_dir, account_id);
  if (!dir) return std::unexpected(dir.error());
  std::string error;
  if (!move_token_to_store(state, account_id, store, error)) return std::unexpected(error);
  try {
    fs::create_directories(*dir);
    util::write_file_atomic(*dir / kAuthStateFile, auth::dump_pretty(state), 0600);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace nolva::boot::setup
