#include "business/nolvaai/gateway/sync.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace nolva::business::nolvaai::gateway {

namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get(kLogTarget); }

boost::asio::awaitable<AccountModelSettings> load(const ModelSettingsIo& io,
                                                  const std::filesystem::path& dir) {
  co_return co_await runtime::blocking([&] { return io.load(dir); });
}

boost::asio::awaitable<std::expected<void, std::string>> update(const ModelSettingsIo& io,
                                                                const std::filesystem::path& dir,
                                                                const SettingsChange& change) {
  co_return co_await runtime::blocking([&] { return io.update(dir, change); });
}

// The stored key replaced by `key`.
SettingsChange set_key(const std::string& key) {
  return [key](AccountModelSettings& s) { s.gateway.gateway_api_key = key; };
}

// Step 4 of the sync: the catalogue and price list. Nothing here fails the sync.
boost::asio::awaitable<void> cache_catalog(const std::string& base, const std::string& key,
                                           const std::filesystem::path& dir) {
  auto catalog = co_await fetch_gateway_list(base, key, "/v1/models/catalog");
  if (!catalog) {
    log()->warn("gateway catalog 拉取失败——本次跳过(实例同步不受影响) error={}",
                std::move(catalog.error()).into_app_error().text());
    co_return;
  }
  if (!*catalog) {
    log()->info("网关无 /v1/models/catalog 端点(老版本)——catalog 同步跳过");
    co_return;
  }
  bj::array pricing;
  auto prices = co_await fetch_gateway_list(base, key, "/v1/pricing");
  if (!prices) {
    log()->warn("gateway /v1/pricing 拉取失败——价目本次不更新 error={}",
                std::move(prices.error()).into_app_error().text());
  } else if (*prices) {
    pricing = std::move(**prices);
  }
  const bj::array& models = **catalog;
  auto saved =
      co_await runtime::blocking([&] { return save_gateway_catalog(dir, base, models, pricing); });
  if (saved) {
    log()->info("gateway catalog + pricing 已落盘 gateway_catalog.json models={} pricing={}",
                models.size(), pricing.size());
  } else {
    log()->warn("gateway catalog 落盘失败 error={}", saved.error());
  }
}

}  // namespace

boost::asio::awaitable<std::string> ensure_gateway_key(
    const platform::http::PlatformHttpClient& http, const std::filesystem::path& dir,
    const ModelSettingsIo& io) {
  AccountModelSettings settings = co_await load(io, dir);
  const std::string cached = trim_spaces(settings.gateway.gateway_api_key);
  if (!cached.empty()) co_return cached;
  std::string key = co_await mint_gateway_key(http);
  const SettingsChange store_key = set_key(key);
  auto saved = co_await update(io, dir, store_key);
  if (!saved) {
    throw AppError::other(fmt::format("persist gateway key to models.toml: {}", saved.error()));
  }
  co_return key;
}

boost::asio::awaitable<std::size_t> sync_gateway_instances(
    const platform::http::PlatformHttpClient& http, std::string gateway_base,
    std::filesystem::path dir, ModelSettingsIo io) {
  std::string key = co_await ensure_gateway_key(http, dir, io);
  auto models = co_await discover_models(gateway_base, key);
  if (!models && models.error().kind == DiscoverError::Kind::App) {
    throw std::move(models.error()).into_app_error();
  }
  if (!models) {
    log()->warn("gateway rejected the cached key; minting a new key once body={}",
                models.error().body);
    key = co_await mint_gateway_key(http);
    const SettingsChange store_key = set_key(key);
    auto saved = co_await update(io, dir, store_key);
    if (!saved) {
      throw AppError::other(fmt::format("persist re-minted gateway key: {}", saved.error()));
    }
    models = co_await discover_models(gateway_base, key);
    if (!models) throw std::move(models.error()).into_app_error();
  }

  std::size_t count = 0;
  const std::vector<GatewayModel>& listed = *models;
  const SettingsChange reconcile = [&](AccountModelSettings& s) {
    count = reconcile_gateway_instances(s, listed, gateway_base, key);
  };
  auto saved = co_await update(io, dir, reconcile);
  if (!saved) {
    throw AppError::other(fmt::format("save models.toml after gateway sync: {}", saved.error()));
  }
  co_await cache_catalog(gateway_base, key, dir);
  if (io.overlay_catalog) {
    co_await runtime::blocking([&] {
      io.overlay_catalog(dir);
      return true;
    });
  }
  co_return count;
}

boost::asio::awaitable<void> run_boot_sync(BootSyncContext context) {
  if (!co_await context.signed_in()) {
    log()->debug("boot sync 跳过:未登录");
    co_return;
  }
  const std::string base = co_await context.gateway_base();
  if (trim_spaces(base).empty()) {
    log()->debug("boot sync 跳过:未配置 gateway_base");
    co_return;
  }
  const auto mounted = context.mounted();
  if (!mounted) co_return;
  const platform::http::PlatformHttpClient http = co_await context.platform_client();
  try {
    const std::size_t n =
        co_await sync_gateway_instances(http, base, mounted->data_dir, context.io);
    log()->info("boot gateway sync 完成(实例 + catalog 已生效) instances={}", n);
  } catch (const AppError& e) {
    log()->warn("boot gateway sync 失败(离线?)——沿用本地缓存/内置 catalog error={}", e.text());
  } catch (const std::exception& e) {
    log()->warn("boot gateway sync 失败(离线?)——沿用本地缓存/内置 catalog error={}", e.what());
  }
}

void spawn_boot_sync(boost::asio::any_io_executor executor, BootSyncContext context) {
  runtime::spawn(std::move(executor), run_boot_sync(std::move(context)), "gateway boot sync");
}

}  // namespace nolva::business::nolvaai::gateway
