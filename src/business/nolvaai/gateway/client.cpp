#include "business/nolvaai/gateway/client.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "auth/pretty_json.hpp"
#include "log/logging.hpp"
#include "net/http_client.hpp"
#include "runtime/blocking.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/text.hpp"

namespace nolva::business::nolvaai::gateway {

namespace bj = boost::json;

namespace {

net::HttpResponse gateway_get(const std::string& url, const std::string& key) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = kGatewayTimeout;
  request.connect_timeout = kGatewayTimeout;
  request.headers.emplace_back("Authorization", "Bearer " + key);
  return net::perform(request);
}

}  // namespace

std::string trim_spaces(std::string_view text) {
  return std::string(util::trim(text, util::Space::Unicode));
}

std::string normalize_base(std::string_view text) {
  const std::string trimmed = trim_spaces(text);
  std::string_view base = trimmed;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

AppError DiscoverError::into_app_error() && {
  if (kind == Kind::Rejected) {
    return AppError::other(fmt::format("gateway /v1/models rejected key (401/403): {}", body));
  }
  return std::move(*app);
}

boost::asio::awaitable<std::string> mint_gateway_key(
    const platform::http::PlatformHttpClient& http) {
  bj::object body;
  body["display_name"] = "Desktop Model Gateway";
  body["scopes"] = bj::array{"*"};
  const auto doc = co_await http.post("/my/api-keys", std::move(body));
  auto reply = util::json::read<CreateApiKeyResp>(doc);
  if (!reply) {
    throw AppError::other(fmt::format("malformed /my/api-keys response: {}", reply.error().text()));
  }
  co_return std::move(reply->plaintext_key);
}

boost::asio::awaitable<std::expected<std::vector<GatewayModel>, DiscoverError>> discover_models(
    std::string base, std::string key) {
  const std::string url = normalize_base(base) + "/v1/models";
  co_return co_await runtime::blocking(
      [&]() -> std::expected<std::vector<GatewayModel>, DiscoverError> {
        net::HttpResponse response;
        try {
          response = gateway_get(url, key);
        } catch (const std::exception& e) {
          return std::unexpected(DiscoverError::from(
              AppError::other(fmt::format("gateway /v1/models request failed: {}", e.what()))));
        }
        if (response.status >= 200 && response.status <= 299) {
          auto list = util::json::read_json<ModelsListResp>(response.body);
          if (!list) {
            return std::unexpected(DiscoverError::from(
                AppError::other(fmt::format("parse gateway /v1/models: {}", list.error().text()))));
          }
          return std::move(list->data);
        }
        if (response.status == 401 || response.status == 403) {
          return std::unexpected(DiscoverError::rejected(std::move(response.body)));
        }
        return std::unexpected(DiscoverError::from(AppError::other(
            fmt::format("gateway /v1/models returned {}: {}", response.status, response.body))));
      });
}

boost::asio::awaitable<std::expected<std::optional<bj::array>, DiscoverError>> fetch_gateway_list(
    std::string base, std::string key, std::string path) {
  const std::string url = normalize_base(base) + path;
  co_return co_await runtime::blocking(
      [&]() -> std::expected<std::optional<bj::array>, DiscoverError> {
        net::HttpResponse response;
        try {
          response = gateway_get(url, key);
        } catch (const std::exception& e) {
          return std::unexpected(DiscoverError::from(
              AppError::other(fmt::format("gateway {} request failed: {}", path, e.what()))));
        }
        if (response.status == 401 || response.status == 403) {
          return std::unexpected(DiscoverError::rejected(std::move(response.body)));
        }
        if (response.status == 404) return std::optional<bj::array>{};
        if (response.status >= 200 && response.status <= 299) {
          auto doc = util::json::parse(response.body);
          if (!doc) {
            return std::unexpected(DiscoverError::from(
                AppError::other(fmt::format("parse gateway {}: {}", path, doc.error().text()))));
          }
          const auto* obj = doc->value.if_object();
          const auto* data = obj ? obj->if_contains("data") : nullptr;
          if (data && data->is_array()) return std::optional<bj::array>(data->get_array());
          return std::optional<bj::array>(bj::array{});
        }
        return std::unexpected(DiscoverError::from(AppError::other(
            fmt::format("gateway {} returned {}: {}", path, response.status, response.body))));
      });
}

std::size_t reconcile_gateway_instances(AccountModelSettings& settings,
                                        const std::vector<GatewayModel>& models,
                                        std::string_view base, std::string_view key) {
  using config::ModelSource;
  settings.gateway.gateway_url = normalize_base(base);
  settings.gateway.gateway_api_key = std::string(key);
  settings.gateway.enabled = true;

  // The later entry of a repeated id counts.
  std::unordered_map<std::string, const GatewayModel*> by_id;
  for (const auto& m : models) by_id[m.id] = &m;
  auto nonzero = [](std::optional<std::uint32_t> v) {
    return v && *v != 0 ? v : std::optional<std::uint32_t>{};
  };

  auto& instances = settings.instances;
  std::erase_if(instances, [&](const config::ModelInstanceConfig& i) {
    return i.mode == ModelSource::Gateway && !by_id.contains(i.model_id);
  });
  std::set<std::string> present;
  for (auto& i : instances) {
    if (i.mode != ModelSource::Gateway) continue;
    const GatewayModel& m = *by_id.at(i.model_id);
    i.capabilities = m.capabilities_bits;
    i.context_window = nonzero(m.context_window);
    i.max_output_tokens = nonzero(m.max_output_tokens);
    present.insert(i.model_id);
  }
  for (const auto& m : models) {
    if (present.contains(m.id)) continue;
    present.insert(m.id);
    config::ModelInstanceConfig added;
    added.id = "gw-" + m.id;
    added.name = m.id;
    added.provider = "gateway";
    added.model_id = m.id;
    added.enabled = true;
    added.capabilities = by_id.at(m.id)->capabilities_bits;
    added.context_window = nonzero(by_id.at(m.id)->context_window);
    added.max_output_tokens = nonzero(by_id.at(m.id)->max_output_tokens);
    added.mode = ModelSource::Gateway;
    instances.push_back(std::move(added));
  }
  return static_cast<std::size_t>(std::count_if(
      instances.begin(), instances.end(),
      [](const config::ModelInstanceConfig& i) { return i.mode == ModelSource::Gateway; }));
}

std::expected<void, std::string> save_gateway_catalog(const std::filesystem::path& dir,
                                                      std::string_view base,
                                                      const bj::array& models,
                                                      const bj::array& pricing) {
  bj::object file;
  file["synced_at_ms"] = util::now_ms();
  file["gateway_url"] = normalize_base(base);
  file["models"] = models;
  file["pricing"] = pricing;
  const auto path = dir / kCatalogFile;
  try {
    util::write_file_atomic(path, nolva::auth::dump_pretty(file));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), e.code().message()));
  }
  return {};
}

std::optional<bj::value> load_gateway_catalog(const std::filesystem::path& dir) {
  std::string text;
  try {
    text = util::read_file(dir / kCatalogFile);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto doc = util::json::parse(text);
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

bool apply_catalog_overlay(const CatalogSink& sink, const std::filesystem::path& dir) {
  const auto catalog = load_gateway_catalog(dir);
  if (!catalog || !catalog->is_object()) return false;
  const auto* models = catalog->get_object().if_contains("models");
  if (models == nullptr || !models->is_array() || models->get_array().empty()) return false;
  sink(models->get_array());
  logging::get(kLogTarget)
      ->info("model catalog 生效表 = 内置 ⊕ 网关缓存 gateway_models={}",
             models->get_array().size());
  return true;
}

}  // namespace nolva::business::nolvaai::gateway
