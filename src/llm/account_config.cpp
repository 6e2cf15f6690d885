#include "llm/account_config.hpp"

#include <fmt/format.h>

#include <system_error>

#include "log/logging.hpp"
#include "config/toml_form.hpp"
#include "util/fs.hpp"

namespace nolva::llm::account_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "llm::account_config";

std::string account_name(const fs::path& account_dir) {
  auto name = account_dir.filename().string();
  if (name.empty()) name = account_dir.parent_path().filename().string();
  return name;
}

// A missing or unreadable entry leaves the key empty: the instance then fails on its first
// call with the provider's own message, which says more than an error here would.
std::string stored_secret(secrets::CredentialStore& secrets, const std::string& entry) {
  try {
    return secrets.get(entry).value_or("");
  } catch (const std::exception& e) {
    logging::get(kLogTarget)
        ->warn("credential entry unreadable entry={} error={}", entry, e.what());
    return {};
  }
}

}  // namespace

std::string instance_key_entry(const fs::path& account_dir, std::string_view instance_id) {
  return fmt::format("model:{}:{}", account_name(account_dir), instance_id);
}

std::string gateway_key_entry(const fs::path& account_dir) {
  return fmt::format("gateway:{}", account_name(account_dir));
}

AccountModelsConfig AccountModelsConfig::load(const fs::path& account_dir,
                                              secrets::CredentialStore& secrets) {
  const fs::path path = account_dir / kFileName;
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return {};
  const auto log = logging::get(kLogTarget);
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception& e) {
    log->warn("AccountModelsConfig: read failed, using empty defaults path={} error={}",
              path.string(), e.what());
    return {};
  }
  auto doc = config::toml_form::Document::parse(text);
  std::expected<AccountModelsConfig, std::string> parsed =
      doc ? doc->read<AccountModelsConfig>() : std::unexpected(doc.error());
  if (!parsed) {
    // The user's models must survive: the damaged file is kept under another name, so
    // that no save of the defaults can overwrite it.
    try {
      const auto kept = util::set_file_aside(path);
      log->error("AccountModelsConfig: {} is damaged ({}); kept as {}, running on defaults",
                 path.string(), parsed.error(), kept.string());
    } catch (const std::exception& e) {
      log->error("AccountModelsConfig: {} is damaged ({}) and could not be set aside ({}); "
                 "running on defaults",
                 path.string(), parsed.error(), e.what());
    }
    return {};
  }
  for (auto& i : parsed->instances) {
    if (i.api_key.empty())
      i.api_key = stored_secret(secrets, instance_key_entry(account_dir, i.id));
  }
  if (parsed->gateway.gateway_api_key.empty()) {
    parsed->gateway.gateway_api_key = stored_secret(secrets, gateway_key_entry(account_dir));
  }
  return std::move(*parsed);
}

std::expected<void, std::string> AccountModelsConfig::save(const fs::path& account_dir,
                                                           secrets::CredentialStore& secrets) const {
  try {
    for (const auto& i : instances) {
      if (!i.api_key.empty()) secrets.set(instance_key_entry(account_dir, i.id), i.api_key);
    }
    if (!gateway.gateway_api_key.empty()) {
      secrets.set(gateway_key_entry(account_dir), gateway.gateway_api_key);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  AccountModelsConfig copy = *this;
  for (auto& i : copy.instances) i.api_key.clear();
  copy.gateway.gateway_api_key.clear();
  auto text = config::toml_form::to_text(copy);
  if (!text) return std::unexpected(fmt::format("serialise models.toml: {}", text.error()));
  const fs::path path = account_dir / kFileName;
  try {
    util::write_file_atomic(path, *text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), e.what()));
  }
  return {};
}

}  // namespace nolva::llm::account_config
