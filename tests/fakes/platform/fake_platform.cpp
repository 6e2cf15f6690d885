#include "fake_platform.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "net/http_server.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::testing::fakes {

namespace bj = boost::json;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto v = net::find_header(headers, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

struct FaultRule {
  std::string path;
  Fault fault;
  int times;
};

struct FakePlatform::State {
  FakePlatformOptions options;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::vector<FaultRule> faults;
  std::uint64_t release_generation = 0;
  std::size_t held = 0;
  std::map<std::string, std::string> codes;  // phone -> code
  std::string password{FakePlatform::kPassword};
  std::string phone = "13800000000";
  std::map<std::string, std::string> verifications;  // verification token -> phone
  std::set<std::string> session_tokens;
  std::set<std::string> gateway_keys;
  std::vector<std::string> minted;
  bj::array models;
  std::optional<bj::array> catalog;
  bj::array pricing;
  bj::object account;
  std::unique_ptr<net::HttpServer> server;
};

namespace {

using Reply = std::pair<int, std::string>;

Reply json_reply(int status, const bj::value& v) { return {status, util::json::dump(v)}; }

Reply error_reply(int status, std::string_view message) {
  bj::object e;
  e["message"] = message;
  bj::object body;
  body["error"] = std::move(e);
  return json_reply(status, body);
}

std::string b64url(std::string_view s) { return util::base64url_encode(s, false); }

std::string bearer(const net::ServerRequest& r) {
  const auto h = r.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return {};
  return std::string(h->substr(7));
}

bj::object parse_object(const std::string& body) {
  auto doc = util::json::parse(body);
  if (!doc || !doc->value.is_object()) return {};
  return doc->value.get_object();
}

std::string text_of(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bj::object summary_of(const bj::object& account) {
  bj::object s;
  for (const auto key : {"id", "accountNumber", "accountType", "displayName", "avatarUrl"}) {
    if (const auto* v = account.if_contains(key)) s[key] = *v;
  }
  return s;
}

std::string make_token(FakePlatform::State& st, bool dev, std::int64_t exp_seconds) {
  bj::object payload{{"sub", "7d3f2a9e-1b4c-4e8a-9f21-0c5d6e7f8a9b"},
                     {"sid", util::uuid_v4()},
                     {"exp", exp_seconds}};
  std::string token;
  if (dev) {
    // The development form: no algorithm, and a signature that says so.
    token = b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(util::json::dump(payload)) +
            ".dev-" + util::uuid_v4().substr(0, 8);
  } else {
    const std::string head =
        b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(util::json::dump(payload));
    token = head + "." + b64url(util::sha256_hex(head + util::uuid_v4()).substr(0, 32));
  }
  std::lock_guard lock(st.mu);
  st.session_tokens.insert(token);
  return token;
}

// The account a number signs in to: the platform's one account for its own number,
// and for any other number an account of its own whose id is derived from the number.
bj::object account_for(const FakePlatform::State& st, const std::string& phone) {
  bj::object account = st.account;
  if (phone.empty() || phone == st.phone) return account;
  const std::string h = util::sha256_hex(phone);
  account["id"] = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" +
                  h.substr(17, 3) + "-" + h.substr(20, 12);
  return account;
}

Reply sign_in_reply(FakePlatform::State& st, const std::string& phone = {}) {
  const std::int64_t exp = util::now_ms() / 1000 + 7 * 24 * 3600;
  const std::string token = make_token(st, st.options.dev_tokens, exp);
  std::lock_guard lock(st.mu);
  bj::object reply{{"token", token},
                   {"session_id", util::uuid_v4()},
                   {"expires_at", util::rfc3339_utc(exp * 1000)},
                   {"account", summary_of(account_for(st, phone))},
                   {"evicted_session_ids", bj::array{}},
                   {"node_id", "node-desktop-1"}};
  return json_reply(200, reply);
}

Reply route(FakePlatform::State& st, const net::ServerRequest& req) {
  const std::string& path = req.path;
  const bj::object body = parse_object(req.body);
  if (req.method == "POST" && path == "/accounts/sms-code") {
    const std::string phone = text_of(body, "phone");
    if (phone.empty()) return error_reply(422, "phone is required");
    std::lock_guard lock(st.mu);
    const std::string code = fmt::format("{:06}", st.codes.size() * 7919 % 1000000 + 100000);
    st.codes[phone] = code.substr(0, 6);
    return json_reply(200, bj::object{{"sent", true},
                                      {"ttl_seconds", 300},
                                      {"channel", "sms"},
                                      {"dev_code", st.codes[phone]}});
  }
  // The combined sign-in path: the body's identity_type picks the code or password check.
  const bool combined_sms =
      path == "/accounts/login" && text_of(body, "identity_type") == "sms_code";
  const auto password_ok = [&] {
    std::lock_guard lock(st.mu);
    return text_of(body, "password") == st.password;
  };
  if (req.method == "POST" && path == "/accounts/login" && !combined_sms) {
    if (!password_ok()) {
      return error_reply(401, "invalid credentials");
    }
    return sign_in_reply(st);
  }
  if (req.method == "POST" &&
      (combined_sms || path == "/accounts/login/sms" || path == "/accounts/register")) {
    {
      std::lock_guard lock(st.mu);
      const auto it = st.codes.find(text_of(body, "phone"));
      if (it == st.codes.end() || it->second != text_of(body, "code")) {
        return error_reply(400, "验证码错误");
      }
      st.codes.erase(it);
    }
    return sign_in_reply(st, text_of(body, "phone"));
  }
  if (req.method == "POST" && path == "/accounts/login/password") {
    if (!password_ok()) {
      return error_reply(401, "invalid credentials");
    }
    return sign_in_reply(st);
  }
  if (req.method == "POST" && path == "/accounts/verify-sms-code") {
    // A checked code becomes a one-use token that proves the caller holds the number.
    std::lock_guard lock(st.mu);
    const std::string phone = text_of(body, "phone");
    const auto it = st.codes.find(phone);
    if (it == st.codes.end() || it->second != text_of(body, "code")) {
      return error_reply(400, "验证码错误");
    }
    st.codes.erase(it);
    const std::string verification = "vt-" + util::uuid_v4();
    st.verifications[verification] = phone;
    return json_reply(200, bj::object{{"verification_token", verification}});
  }
  const std::string token = bearer(req);
  if (path.starts_with("/v1/")) {
    std::lock_guard lock(st.mu);
    if (!st.gateway_keys.contains(token)) return error_reply(401, "invalid gateway key");
    if (path == "/v1/models") return json_reply(200, bj::object{{"data", st.models}});
    if (path == "/v1/models/catalog") {
      if (!st.catalog) return error_reply(404, "not found");
      return json_reply(200, bj::object{{"data", *st.catalog}});
    }
    if (path == "/v1/pricing") return json_reply(200, bj::object{{"data", st.pricing}});
    return error_reply(404, "not found");
  }
  if (path.starts_with("/my/")) {
    std::lock_guard lock(st.mu);
    if (!st.session_tokens.contains(token)) return error_reply(401, "invalid or expired token");
    const bj::value account_id = st.account.at("id");
    if (req.method == "GET" && path == "/my/account") return json_reply(200, st.account);
    if (req.method == "GET" && path == "/my/identities") {
      return json_reply(
          200,
          bj::object{{"items", bj::array{bj::object{{"id", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                                                    {"accountId", account_id},
                                                    {"identityType", "phone"},
                                                    {"identityValue", "138****0000"},
                                                    {"verified", true},
                                                    {"isPrimary", true},
                                                    {"createdAt", "2026-01-02T03:04:05Z"}}}}});
    }
    if (req.method == "GET" && path == "/my/limits") {
      return json_reply(200, bj::object{{"accountType", "personal"},
                                        {"maxNodes", 3},
                                        {"nodesUsed", 1},
                                        {"activeSessions", 1},
                                        {"maxApiKeys", 10},
                                        {"activeApiKeys", st.minted.size()}});
    }
    if (req.method == "GET" && path == "/my/auth-sessions") {
      return json_reply(200, bj::object{{"items", bj::array{}}});
    }
    if (req.method == "GET" && path == "/my/api-keys") {
      return json_reply(200, bj::object{{"items", bj::array{}}});
    }
    if (req.method == "POST" && path == "/my/api-keys") {
      const std::string key = "gk-" + util::uuid_v4();
      st.gateway_keys.insert(key);
      st.minted.push_back(key);
      return json_reply(200, bj::object{{"id", util::uuid_v4()}, {"plaintext_key", key}});
    }
    if (req.method == "POST" && path == "/my/account/password") {
      if (text_of(body, "old_password") != st.password) return error_reply(400, "原密码错误");
      st.password = text_of(body, "new_password");
      return json_reply(200, bj::object{{"ok", true}});
    }
    if (req.method == "POST" && path == "/my/account/change-phone") {
      const auto it = st.verifications.find(text_of(body, "verification_token"));
      if (it == st.verifications.end()) return error_reply(400, "verification token invalid");
      st.phone = it->second;
      st.verifications.erase(it);
      return json_reply(200, bj::object{{"changed", true}, {"phone", st.phone}});
    }
    if (req.method == "POST" && path == "/my/nodes/ensure-default-buyer") {
      return json_reply(200, bj::object{{"created", false}, {"node_id", "node-desktop-1"}});
    }
  }
  return error_reply(404, "not found");
}

}  // namespace

FakePlatform::FakePlatform(boost::asio::any_io_executor executor, FakePlatformOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->account = {{"id", "7d3f2a9e-1b4c-4e8a-9f21-0c5d6e7f8a9b"},
                     {"accountNumber", "NA100001"},
                     {"accountType", "personal"},
                     {"displayName", "Test User"},
                     {"avatarUrl", "https://cdn.example.test/a.png"},
                     {"kycStatus", "verified"},
                     {"maxNodes", 3},
                     {"status", "active"},
                     {"createdAt", "2026-01-02T03:04:05Z"},
                     {"updatedAt", "2026-01-02T03:04:05+08:00"}};
  state_->models = {bj::object{{"id", "gw-chat"},
                               {"kind", "chat"},
                               {"context_window", 128000},
                               {"max_output_tokens", 8192},
                               {"capabilities_bits", 9}}};
  state_->catalog = bj::array{bj::object{{"id", "gw-chat"},
                                         {"name", "Gateway Chat"},
                                         {"provider", "gateway"},
                                         {"context_window", 128000}}};
  state_->pricing = {bj::object{{"model", "gw-chat"}, {"input_per_mtok", 1.5}}};

  std::weak_ptr<State> weak = state_;
  auto handler = [weak](net::HttpExchange& ex) -> boost::asio::awaitable<void> {
    auto st = weak.lock();
    if (!st) co_return;
    const auto& req = ex.request();
    std::optional<Fault> fault;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(st->mu);
      st->requests.push_back({req.method, req.target, req.path, req.headers, req.body});
      for (auto& rule : st->faults) {
        if (rule.path == req.path && rule.times != 0) {
          if (rule.times > 0) --rule.times;
          fault = rule.fault;
          break;
        }
      }
      generation = st->release_generation;
      if (fault == Fault::Hang) ++st->held;
    }
    const net::Headers json_headers{{"Content-Type", "application/json"}};
    if (fault == Fault::Hang) {
      // Held until the test releases it; polling keeps the wait free of extra wiring.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (;;) {
        {
          std::lock_guard lock(st->mu);
          if (st->release_generation != generation) {
            --st->held;
            break;
          }
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      Reply released = error_reply(504, "released");
      co_await ex.respond(released.first, json_headers, std::move(released.second));
      co_return;
    }
    if (!fault && req.path == "/files/redirect") {
      net::Headers headers{{"Location", std::string(req.query_param("to").value_or(""))}};
      std::string empty;
      co_await ex.respond(302, std::move(headers), std::move(empty));
      co_return;
    }
    if (!fault && req.path == "/files/blob") {
      net::Headers headers{{"Content-Type", "application/octet-stream"}};
      std::string bytes = "raw bytes\n";
      co_await ex.respond(200, std::move(headers), std::move(bytes));
      co_return;
    }
    Reply reply;
    if (fault == Fault::Unauthorized) {
      reply = error_reply(401, "token expired");
    } else if (fault == Fault::ServerError) {
      reply = error_reply(503, "service unavailable");
    } else if (fault == Fault::NotFound) {
      reply = error_reply(404, "no such endpoint");
    } else {
      reply = route(*st, req);
    }
    co_await ex.respond(reply.first, json_headers, std::move(reply.second));
  };
  net::HttpServerOptions server_options;
  server_options.port = options.port;
  state_->server = std::make_unique<net::HttpServer>(executor, std::move(handler), server_options);
}

FakePlatform::~FakePlatform() { stop(); }

void FakePlatform::start() { state_->server->start(); }
void FakePlatform::stop() {
  release_held();
  state_->server->stop();
}
std::uint16_t FakePlatform::port() const { return state_->server->port(); }
std::string FakePlatform::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<RecordedRequest> FakePlatform::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> FakePlatform::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakePlatform::fail(std::string path, Fault fault, int times) {
  std::lock_guard lock(state_->mu);
  state_->faults.insert(state_->faults.begin(), {std::move(path), fault, times});
}

void FakePlatform::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void FakePlatform::release_held() {
  std::lock_guard lock(state_->mu);
  ++state_->release_generation;
}

std::size_t FakePlatform::held_count() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

std::string FakePlatform::issue_token(bool dev, std::int64_t exp_seconds) {
  return make_token(*state_, dev, exp_seconds);
}

void FakePlatform::accept_session_token(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->session_tokens.insert(std::move(token));
}

void FakePlatform::accept_gateway_key(std::string key) {
  std::lock_guard lock(state_->mu);
  state_->gateway_keys.insert(std::move(key));
}

void FakePlatform::revoke_gateway_keys() {
  std::lock_guard lock(state_->mu);
  state_->gateway_keys.clear();
}

std::string FakePlatform::password() const {
  std::lock_guard lock(state_->mu);
  return state_->password;
}

std::string FakePlatform::phone() const {
  std::lock_guard lock(state_->mu);
  return state_->phone;
}

std::vector<std::string> FakePlatform::minted_keys() const {
  std::lock_guard lock(state_->mu);
  return state_->minted;
}

void FakePlatform::set_models(bj::array models) {
  std::lock_guard lock(state_->mu);
  state_->models = std::move(models);
}

void FakePlatform::set_catalog(bj::array entries) {
  std::lock_guard lock(state_->mu);
  state_->catalog = std::move(entries);
}

void FakePlatform::set_pricing(bj::array entries) {
  std::lock_guard lock(state_->mu);
  state_->pricing = std::move(entries);
}

void FakePlatform::update_account(const std::function<void(bj::object&)>& change) {
  std::lock_guard lock(state_->mu);
  change(state_->account);
}

}  // namespace nolva::testing::fakes
