#include "api/models/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "api/body.hpp"
#include "api/reply.hpp"
#include "secrets/credential_store.hpp"
#include "business/nolvaai/gateway/client.hpp"
#include "business/nolvaai/gateway/model_settings.hpp"
#include "business/nolvaai/gateway/sync.hpp"
#include "llm/account_config.hpp"
#include "llm/model_settings_store.hpp"
#include "llm/protocol/model_http.hpp"
#include "llm/protocol/protocol.hpp"
#include "llm/registry/provider_catalog.hpp"
#include "llm/router.hpp"
#include "llm/router_probe.hpp"
#include "llm/service.hpp"
#include "net/http_client.hpp"
#include "runtime/blocking.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/ids.hpp"
#include "util/json_record.hpp"

namespace nolva::api::models {

namespace bj = boost::json;
using llm::account_config::AccountModelsConfig;
using llm::instance::ModelRole;

namespace {

// A refusal of the request's shape, answered as it stands.
struct Rejection {
  Reply reply;
};

AppError no_account() { return AppError::unauthorized("no account mounted"); }

std::optional<ModelHandles> handles_of(const ApiState& state) {
  return state.models ? state.models() : std::nullopt;
}

ModelHandles require_models(const Call& call) {
  auto h = handles_of(call.state);
  if (!h || !h->service || !h->secrets || h->account_dir.empty()) throw no_account();
  return std::move(*h);
}

std::shared_ptr<const llm::registry::ModelRegistry> registry_of(const ApiState& state) {
  if (auto h = handles_of(state); h && h->service) return h->service->router().registry();
  static const auto builtin =
      std::make_shared<const llm::registry::ModelRegistry>(llm::registry::builtin_models());
  return builtin;
}

// ---- JSON bodies -------------------------------------------------------------------

// The request body as the strict record T; a body that does not fit is refused as it stands.
template <class T>
T read_body(const Call& call) {
  auto body = read_json_body<T>(call);
  if (!body) throw Rejection{std::move(body.error())};
  return std::move(*body);
}

struct AddInstanceRequest {
  std::string model_id;
  std::string api_key;
  std::optional<std::string> name;
  std::optional<std::string> provider;
  std::optional<std::string> api_base;
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_concurrent;
  std::optional<std::uint32_t> rpm;

  static constexpr std::string_view kRecordName = "AddInstanceRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = AddInstanceRequest;
    return std::tuple{field<&R::model_id>("modelId").required(),
                      field<&R::api_key>("apiKey").also_read_as("api_key").required(),
                      field<&R::name>("name"),
                      field<&R::provider>("provider"),
                      field<&R::api_base>("apiBase").also_read_as("api_base"),
                      field<&R::enabled>("enabled"),
                      field<&R::max_concurrent>("maxConcurrent"),
                      field<&R::rpm>("rpm")};
  }
};

struct UpdateInstanceRequest {
  std::optional<std::string> name;
  std::optional<std::string> model_id;
  std::optional<std::string> api_base;
  std::optional<std::string> api_key;
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_concurrent;
  std::optional<std::uint32_t> rpm;

  static constexpr std::string_view kRecordName = "UpdateInstanceRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = UpdateInstanceRequest;
    return std::tuple{field<&R::name>("name"),
                      field<&R::model_id>("modelId").also_read_as("model_id"),
                      field<&R::api_base>("apiBase").also_read_as("api_base"),
                      field<&R::api_key>("apiKey").also_read_as("api_key"),
                      field<&R::enabled>("enabled"),
                      field<&R::max_concurrent>("maxConcurrent"),
                      field<&R::rpm>("rpm")};
  }
};

struct SimpleSetRoleRequest {
  std::string role;
  std::string model_id;
  std::optional<std::vector<std::string>> fallback_model_ids;

  static constexpr std::string_view kRecordName = "SimpleSetRoleRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SimpleSetRoleRequest;
    return std::tuple{field<&R::role>("role").required(), field<&R::model_id>("modelId").required(),
                      field<&R::fallback_model_ids>("fallbackModelIds")};
  }
};

// Fallback ids taken from any JSON value: an array gives its strings (other elements are
// skipped), a non-empty string gives that one id, anything else none.
struct LenientIdList {
  static std::string expecting() { return "fallback instance ids"; }
  static void read(const bj::value& v, std::vector<std::string>& out, util::json::Reader&) {
    out.clear();
    if (const auto* a = v.if_array()) {
      for (const auto& e : *a) {
        if (const auto* s = e.if_string()) out.emplace_back(*s);
      }
    } else if (const auto* s = v.if_string(); s && !s->empty()) {
      out.emplace_back(*s);
    }
  }
  static bj::value write(const std::vector<std::string>& ids, util::json::Writer&) {
    bj::array out;
    for (const auto& id : ids) out.emplace_back(id);
    return out;
  }
};

struct SetRoleRequest {
  std::string primary_model_id;
  std::vector<std::string> fallback_model_ids;

  static constexpr std::string_view kRecordName = "SetRoleRequest";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SetRoleRequest;
    return std::tuple{field<&R::primary_model_id>("primaryModelId").required(),
                      field<&R::fallback_model_ids, LenientIdList>("fallbackModelIds")};
  }
};

struct SetGatewayRequest {
  bool enabled = false;
  std::optional<std::string> gateway_url;
  std::optional<std::string> gateway_api_key;

  static constexpr std::string_view kRecordName = "SetGatewayReq";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SetGatewayRequest;
    return std::tuple{field<&R::enabled>("enabled").required(),
                      field<&R::gateway_url>("gateway_url"),
                      field<&R::gateway_api_key>("gateway_api_key")};
  }
};

// Handlers answer a body refusal as it stands; everything else goes through the router.
Handler guarded(Handler inner) {
  return [inner = std::move(inner)](Call& call) -> boost::asio::awaitable<Reply> {
    std::optional<Reply> refusal;
    Reply reply;
    try {
      reply = co_await inner(call);
    } catch (const Rejection& r) {
      refusal = r.reply;
    }
    co_return refusal ? std::move(*refusal) : std::move(reply);
  };
}

// ---- shared pieces -----------------------------------------------------------------

std::string status_text(const llm::instance::ModelStatus& status) {
  auto text = llm::instance::debug_text(status);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The settings key ("knowledge_analysis"); the routes also take "knowledgeAnalysis".
std::optional<ModelRole> parse_role(std::string_view text) {
  if (text == "knowledgeAnalysis") return ModelRole::KnowledgeAnalysis;
  return llm::instance::role_from_settings_key(text);
}

std::shared_ptr<llm::ModelSettingsStore> settings_of(const ModelHandles& h) {
  return business::nolvaai::gateway::account_model_settings(h.account_dir, h.secrets, h.service);
}

// One read-change-save of the account's settings through its store, which puts the saved
// change in effect. `change` may throw to leave everything as it was. Blocks.
void change_settings(
    const ModelHandles& h, const llm::ModelSettingsStore::Change& change,
    llm::ModelSettingsStore::Apply apply = llm::ModelSettingsStore::Apply::Reload) {
  if (auto saved = settings_of(h)->update(change, apply); !saved) {
    throw AppError::other(fmt::format("save models.toml: {}", saved.error()));
  }
}

AccountModelsConfig read_settings(const ModelHandles& h) { return settings_of(h)->read(); }

// ---- instances ---------------------------------------------------------------------

boost::asio::awaitable<Reply> list_instances(Call& call) {
  const auto h = require_models(call);
  auto cfg = co_await runtime::blocking([&] { return read_settings(h); });
  const auto& router = h.service->router();
  const auto health = router.get_health();
  const auto roles = router.get_role_assignments();
  const auto registry = router.registry();
  std::unordered_map<std::string, std::vector<std::string>> labels;
  for (const auto& [role, a] : roles) {
    const auto name = std::string(llm::instance::settings_key(role));
    if (!a.active.empty()) labels[a.active].push_back(name);
    for (const auto& f : a.fallbacks) labels[f].push_back(fmt::format("{} (fallback)", name));
  }
  bj::array out;
  for (const auto& inst : cfg.instances) {
    bj::object o;
    o["id"] = inst.id;
    o["name"] = inst.name;
    o["provider"] = inst.provider;
    o["modelId"] = inst.model_id;
    o["apiKey"] = mask_key(inst.api_key);
    o["apiBase"] = inst.api_base ? bj::value(*inst.api_base) : bj::value(nullptr);
    o["enabled"] = inst.enabled;
    const auto st = health.find(inst.id);
    o["status"] = st != health.end() ? status_text(st->second)
                                     : std::string(inst.enabled ? "unknown" : "disabled");
    // Whether anything is known of the instance's health: a fresh one reads as available
    // without ever having answered.
    const auto known = router.get_instance(inst.id);
    o["tested"] = known && (known->success_count > 0 || known->error_count > 0 ||
                            known->last_success_at || known->last_error_at);
    bj::array ls;
    if (auto it = labels.find(inst.id); it != labels.end()) {
      for (const auto& l : it->second) ls.emplace_back(l);
    }
    o["roles"] = std::move(ls);
    o["maxConcurrent"] = inst.max_concurrent ? bj::value(*inst.max_concurrent) : nullptr;
    o["rpm"] = inst.rpm ? bj::value(*inst.rpm) : nullptr;
    std::optional<std::uint32_t> caps = inst.capabilities;
    if (!caps) {
      if (auto d = registry->find(inst.model_id); d != registry->end()) {
        caps = d->second.capabilities_bits;
      }
    }
    o["capabilitiesBits"] = caps ? bj::value(*caps) : nullptr;
    o["mode"] = std::string(config::to_string(inst.mode));
    out.emplace_back(std::move(o));
  }
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> add_instance(Call& call) {
  const auto h = require_models(call);
  const auto body = read_body<AddInstanceRequest>(call);
  const auto& model_id = body.model_id;
  const auto& name = body.name;
  const auto& provider = body.provider;
  const auto& api_base = body.api_base;

  const auto registry = h.service->router().registry();
  const auto def = registry->find(model_id);
  const llm::registry::ModelDefinition* entry = def != registry->end() ? &def->second : nullptr;

  config::ModelInstanceConfig inst;
  const auto uuid = util::uuid_v4();
  inst.id = fmt::format("inst-{}", uuid.substr(0, uuid.find('-')));
  inst.name = name ? *name : entry ? entry->name : model_id;
  inst.provider = provider ? *provider : entry ? entry->provider : "custom";
  inst.model_id = model_id;
  inst.api_key = body.api_key;
  if (api_base) {
    inst.api_base = *api_base;
  } else if (entry && !entry->default_api_base.empty()) {
    inst.api_base = entry->default_api_base;
  }
  if (entry) inst.capabilities = entry->capabilities_bits;
  inst.max_concurrent = body.max_concurrent;
  inst.rpm = body.rpm;
  inst.enabled = body.enabled.value_or(true);
  inst.mode = config::ModelSource::Direct;

  co_await runtime::blocking([&] {
    change_settings(h, [&](AccountModelsConfig& cfg) { cfg.instances.push_back(inst); });
    return 0;
  });
  bj::object o;
  o["id"] = inst.id;
  o["name"] = inst.name;
  o["provider"] = inst.provider;
  o["modelId"] = inst.model_id;
  o["apiBase"] = inst.api_base ? bj::value(*inst.api_base) : bj::value(nullptr);
  o["enabled"] = inst.enabled;
  o["status"] = "available";
  o["roles"] = bj::array();
  co_return json_reply(o);
}

boost::asio::awaitable<Reply> update_instance(Call& call) {
  const auto h = require_models(call);
  const std::string id(call.param("id").value_or(""));
  const auto body = read_body<UpdateInstanceRequest>(call);

  co_await runtime::blocking([&] {
    change_settings(h, [&](AccountModelsConfig& cfg) {
      auto it = std::find_if(cfg.instances.begin(), cfg.instances.end(),
                             [&](const auto& i) { return i.id == id; });
      if (it == cfg.instances.end()) {
        throw AppError::not_found(fmt::format("Instance {} not found", id));
      }
      if (body.name) it->name = *body.name;
      if (body.model_id) it->model_id = *body.model_id;
      if (body.api_base) it->api_base = *body.api_base;
      // The list shows keys masked; a form that sends the masked text back keeps the key.
      if (const auto& key = body.api_key;
          key && (it->api_key.empty() || *key != mask_key(it->api_key))) {
        it->api_key = *key;
      }
      if (body.enabled) it->enabled = *body.enabled;
      if (body.max_concurrent) it->max_concurrent = *body.max_concurrent;
      if (body.rpm) it->rpm = *body.rpm;
    });
    return 0;
  });
  co_return json_reply(bj::object{{"ok", true}, {"id", id}});
}

boost::asio::awaitable<Reply> remove_instance(Call& call) {
  const auto h = require_models(call);
  const std::string id(call.param("id").value_or(""));
  co_await runtime::blocking([&] {
    change_settings(h, [&](AccountModelsConfig& cfg) {
      std::erase_if(cfg.instances, [&](const auto& i) { return i.id == id; });
    });
    return 0;
  });
  co_return json_reply(bj::object{{"ok", true}});
}

// ---- roles -------------------------------------------------------------------------

boost::asio::awaitable<Reply> get_roles(Call& call) {
  bj::object out;
  if (auto h = handles_of(call.state); h && h->service) {
    for (const auto& [role, a] : h->service->router().get_role_assignments()) {
      bj::array fallbacks;
      for (const auto& f : a.fallbacks) fallbacks.emplace_back(f);
      out[std::string(llm::instance::settings_key(role))] =
          bj::object{{"primary", a.primary},
                     {"fallbacks", std::move(fallbacks)},
                     {"active", a.active},
                     {"isOverridden", a.is_overridden}};
    }
  }
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> assign_role(const Call& call, std::string role_text,
                                          std::string primary, std::vector<std::string> fallbacks) {
  const auto h = require_models(call);
  const auto role = parse_role(role_text);
  if (!role) throw AppError::bad_request(fmt::format("Unknown role: {}", role_text));
  // The router takes the chain first (refusing unknown instances, with nothing changed) and
  // the file follows, both under the settings lock, so that a reload from the file cannot
  // come between the two. The router needs no rebuild.
  co_await runtime::blocking([&] {
    change_settings(
        h,
        [&](AccountModelsConfig& cfg) {
          if (auto set = h.service->router().set_role_assignment(*role, primary, fallbacks); !set) {
            throw AppError::other(set.error());
          }
          llm::instance::role_settings(cfg.roles, *role) =
              config::RoleAssignmentConfig{primary, fallbacks};
        },
        llm::ModelSettingsStore::Apply::FileOnly);
    return 0;
  });
  bj::array fb;
  for (const auto& f : fallbacks) fb.emplace_back(f);
  co_return json_reply(bj::object{
      {"ok", true}, {"role", role_text}, {"primary", primary}, {"fallbacks", std::move(fb)}});
}

boost::asio::awaitable<Reply> set_role_simple(Call& call) {
  require_models(call);  // 401 comes before any look at the body's role
  auto body = read_body<SimpleSetRoleRequest>(call);
  std::vector<std::string> fallbacks;
  if (body.fallback_model_ids) fallbacks = std::move(*body.fallback_model_ids);
  co_return co_await assign_role(call, std::move(body.role), std::move(body.model_id),
                                 std::move(fallbacks));
}

boost::asio::awaitable<Reply> set_role(Call& call) {
  require_models(call);
  auto body = read_body<SetRoleRequest>(call);
  co_return co_await assign_role(call, std::string(call.param("role").value_or("")),
                                 std::move(body.primary_model_id),
                                 std::move(body.fallback_model_ids));
}

// ---- instance test -----------------------------------------------------------------

boost::asio::awaitable<Reply> test_instance(Call& call) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id(call.param("id").value_or(""));
  std::expected<void, std::string> outcome =
      std::unexpected(fmt::format("Instance {} does not exist", id));
  if (auto h = handles_of(call.state); h && h->service) {
    outcome = co_await llm::router::probe_instance(h->service->router(), id);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  bj::object o{{"ok", outcome.has_value()}};
  if (!outcome) o["error"] = outcome.error();
  o["latencyMs"] = static_cast<std::uint64_t>(ms);
  co_return json_reply(o);
}

// ---- local model server ------------------------------------------------------------

// The local model server's published default address; loopback only, never configurable.
constexpr std::string_view kLocalModelsUrl = "http://127.0.0.1:11434/api/tags";

boost::asio::awaitable<Reply> discover_ollama(Call&) {
  auto answer = co_await runtime::blocking([]() -> bj::object {
    net::HttpRequest request;
    request.url = std::string(kLocalModelsUrl);
    request.timeout = std::chrono::seconds(3);
    request.connect_timeout = std::chrono::seconds(3);
    request.direct = true;
    request.follow_redirects = false;
    net::HttpResponse response;
    try {
      response = net::perform(request);
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", e.what()}};
    }
    if (response.status < 200 || response.status > 299) {
      return {{"ok", false},
              {"error", fmt::format("status {}", llm::protocol::status_line(response.status))}};
    }
    boost::system::error_code ec;
    const auto v = bj::parse(response.body, ec);
    if (ec) return {{"ok", false}, {"error", fmt::format("parse: {}", ec.message())}};
    bj::array models;
    if (const auto* list = llm::protocol::member(&v, "models"); list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        const auto* name = llm::protocol::member(&e, "name");
        if (!name || !name->is_string()) continue;
        const auto* size = llm::protocol::member(&e, "size");
        bj::value sz = nullptr;
        if (size && size->is_uint64()) sz = size->as_uint64();
        if (size && size->is_int64() && size->as_int64() >= 0) sz = size->as_int64();
        models.emplace_back(bj::object{{"name", name->as_string()}, {"size", sz}});
      }
    }
    return {{"ok", true}, {"models", std::move(models)}};
  });
  co_return json_reply(answer);
}

// ---- gateway settings --------------------------------------------------------------

std::string trim(std::string_view s) { return std::string(util::trim(s)); }

bool utf8_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

boost::asio::awaitable<Reply> get_gateway(Call& call) {
  const auto h = require_models(call);
  const auto cfg = co_await runtime::blocking([&] { return read_settings(h); });
  const auto& g = cfg.gateway;
  co_return json_reply(bj::object{{"enabled", g.enabled},
                                  {"gatewayUrl", g.gateway_url},
                                  {"gatewayApiKeyMasked", mask_gateway_key(g.gateway_api_key)},
                                  {"hasKey", !g.gateway_api_key.empty()}});
}

boost::asio::awaitable<Reply> set_gateway(Call& call) {
  const auto h = require_models(call);
  const auto body = read_body<SetGatewayRequest>(call);
  const bool enabled = body.enabled;
  const auto& url = body.gateway_url;
  const auto& key = body.gateway_api_key;
  co_await runtime::blocking([&] {
    change_settings(h, [&](AccountModelsConfig& cfg) {
      auto& g = cfg.gateway;
      g.enabled = enabled;
      g.gateway_url = business::nolvaai::gateway::normalize_base(url.value_or(""));
      // Blank keeps the stored key, and so does the masked form the GET answer shows.
      if (const auto k = trim(key.value_or(""));
          !k.empty() && k != mask_gateway_key(g.gateway_api_key)) {
        g.gateway_api_key = k;
      }
      if (g.enabled && (g.gateway_url.empty() || g.gateway_api_key.empty())) {
        throw AppError::bad_request("启用网关模式需要填写网关地址和 API Key");
      }
    });
    return 0;
  });
  co_return json_reply(bj::object{{"ok", true}, {"enabled", enabled}});
}

namespace gateway = business::nolvaai::gateway;

boost::asio::awaitable<Reply> sync_gateway(Call& call) {
  const auto h = require_models(call);
  const std::string base =
      call.state.config ? call.state.config->snapshot().platform.gateway_base : std::string();
  if (gateway::trim_spaces(base).empty()) {
    throw AppError::other(
        "platform.gateway_base 未配置:请通过环境变量 NOLVAAI_PLATFORM_GATEWAY_BASE "
        "或编译期默认值设置网关地址");
  }
  if (!call.state.platform_client) throw AppError::invalid_state("platform client not available");
  // A copy: no lock is held across the network calls.
  const platform::http::PlatformHttpClient http = call.state.platform_client->copy();
  // Each change the sync saves goes through the account's settings store, which puts it in
  // effect (and leaves the router, and so every instance's health, alone when nothing
  // changed); the refreshed catalogue cache is laid over the registry at the end.
  const std::filesystem::path dir = h.account_dir;
  const auto io = gateway::store_io(gateway::model_settings_deps(h.secrets, h.service));
  const std::size_t count = co_await gateway::sync_gateway_instances(http, base, dir, io);
  co_return json_reply(bj::object{{"ok", true}, {"syncedCount", count}});
}

// ---- registry, catalogue, health ---------------------------------------------------

boost::asio::awaitable<Reply> list_registry(Call& call) {
  const auto registry = registry_of(call.state);
  std::vector<const llm::registry::ModelDefinition*> defs;
  for (const auto& [_, d] : *registry) defs.push_back(&d);
  std::sort(defs.begin(), defs.end(), [](const auto* a, const auto* b) {
    return std::tie(a->provider, a->name) < std::tie(b->provider, b->name);
  });
  bj::array out;
  for (const auto* d : defs) {
    out.emplace_back(bj::object{{"id", d->id},
                                {"name", d->name},
                                {"provider", d->provider},
                                {"contextWindow", d->context_window},
                                {"maxOutputTokens", d->max_output_tokens},
                                {"defaultApiBase", d->default_api_base}});
  }
  co_return json_reply(out);
}

boost::asio::awaitable<Reply> get_catalog(Call& call) {
  const auto registry = registry_of(call.state);
  bj::value providers = bj::array();
  try {
    providers = bj::value_from(llm::registry::provider_catalog_from(*registry));
  } catch (const std::exception&) {
    providers = bj::array();
  }
  bj::value synced = nullptr;
  std::optional<bj::value> stored;
  if (auto h = handles_of(call.state); h && !h->account_dir.empty()) {
    const std::filesystem::path dir = h->account_dir;
    stored = co_await runtime::blocking(
        [&] { return business::nolvaai::gateway::load_gateway_catalog(dir); });
  }
  if (stored) {
    if (const auto* s = llm::protocol::member(&*stored, "synced_at_ms")) synced = *s;
    std::unordered_set<std::string> ids;
    if (const auto* m = llm::protocol::member(&*stored, "models"); m && m->is_array()) {
      for (const auto& e : m->as_array()) {
        if (const auto* id = llm::protocol::member(&e, "id"); id && id->is_string()) {
          ids.emplace(id->as_string());
        }
      }
    }
    if (providers.is_array()) {
      for (auto& p : providers.as_array()) {
        auto* models = p.is_object() ? p.as_object().if_contains("models") : nullptr;
        if (!models || !models->is_array()) continue;
        for (auto& m : models->as_array()) {
          if (!m.is_object()) continue;
          const auto* id = m.as_object().if_contains("id");
          const bool gw = id && id->is_string() && ids.contains(std::string(id->as_string()));
          m.as_object()["source"] = gw ? "gateway" : "builtin";
        }
      }
    }
  }
  co_return json_reply(
      bj::object{{"providers", std::move(providers)}, {"gateway_synced_at_ms", std::move(synced)}});
}

boost::asio::awaitable<Reply> get_health(Call& call) {
  bj::object out;
  if (auto h = handles_of(call.state); h && h->service) {
    for (const auto& [id, status] : h->service->router().get_health()) {
      out[id] = status_text(status);
    }
  }
  co_return json_reply(out);
}

}  // namespace

std::string mask_key(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() <= 8) return "****";
  return fmt::format("{}...{}", key.substr(0, 4), key.substr(key.size() - 4));
}

std::string mask_gateway_key(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() <= 10) return "****";
  const auto tail = key.size() - 4;
  if (!utf8_boundary(key, 6) || !utf8_boundary(key, tail)) return "****";
  return fmt::format("{}\u2026{}", key.substr(0, 6), key.substr(tail));
}

Router routes() {
  Router r;
  r.route("GET", "/", guarded(list_instances));
  r.route("POST", "/", guarded(add_instance));
  r.route("GET", "/registry", guarded(list_registry));
  r.route("GET", "/catalog", guarded(get_catalog));
  r.route("PATCH", "/:id", guarded(update_instance));
  r.route("DELETE", "/:id", guarded(remove_instance));
  r.route("POST", "/:id/test", guarded(test_instance));
  r.route("GET", "/health", guarded(get_health));
  r.route("GET", "/ollama/discover", guarded(discover_ollama));
  r.route("POST", "/ollama/discover", guarded(discover_ollama));
  r.route("GET", "/roles", guarded(get_roles));
  r.route("POST", "/roles", guarded(set_role_simple));
  r.route("PUT", "/roles/:role", guarded(set_role));
  r.route("GET", "/gateway", guarded(get_gateway));
  r.route("PUT", "/gateway", guarded(set_gateway));
  r.route("POST", "/gateway/sync", guarded(sync_gateway));
  return r;
}

}  // namespace nolva::api::models
