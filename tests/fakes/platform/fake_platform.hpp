#pragma once

// A fake of the platform's REST services and model gateway on 127.0.0.1, for tests and for
// trying the application without outside services (the program `fake-platform`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace nolva::testing::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string path;
  net::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// How a request fails on demand.
enum class Fault : std::uint8_t {
  Unauthorized,  // 401 with a platform error body
  ServerError,   // 503 with a platform error body
  Hang,          // held open until release_held() or stop()
  NotFound,      // 404 (a gateway without the endpoint)
};

struct FakePlatformOptions {
  std::uint16_t port = 0;
  // Sign-ins answer with an offline development token instead of a signed-looking one.
  bool dev_tokens = false;
};

// Speaks:
//   POST /accounts/sms-code            {"phone"} -> {"sent","ttl_seconds","channel","dev_code"}
//   POST /accounts/login/sms           {"phone","code"} -> sign-in reply
//   POST /accounts/login/password      {"contact","password"} -> sign-in reply
//   POST /accounts/register            {"phone","code"} -> sign-in reply
//   POST /accounts/verify-sms-code     {"phone","code"} -> {"verification_token"} (one use)
//   POST /my/account/password          {"old_password","new_password"} -> {"ok"}
//   POST /my/account/change-phone      {"verification_token"} -> {"changed","phone"}
//   GET  /my/account, /my/identities, /my/limits, /my/api-keys, /my/auth-sessions
//   POST /my/api-keys                  -> {"plaintext_key"} (the key is then valid at the gateway)
//   POST /my/nodes/ensure-default-buyer
//   GET  /v1/models, /v1/models/catalog, /v1/pricing (gateway key as bearer)
//   GET  /files/blob (bytes, not JSON), /files/redirect?to=URL (302 to URL)
// /my/* needs a session token it issued; /v1/* a key it minted.
// Thread-safe.
class FakePlatform {
 public:
  static constexpr std::string_view kPassword = "correct horse";

  FakePlatform(boost::asio::any_io_executor executor, FakePlatformOptions options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  void start();
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // The next `times` requests whose path equals `path` fail with `fault` (-1: all).
  void fail(std::string path, Fault fault, int times = -1);
  void clear_faults();
  // Answers every held request with 504 and lets later Hang faults hold again.
  void release_held();
  std::size_t held_count() const;

  // A token as the sign-in replies carry: signed-looking, or a development token.
  std::string issue_token(bool dev, std::int64_t exp_seconds);
  // Makes the fake accept a session token / gateway key as if it had issued it.
  void accept_session_token(std::string token);
  void accept_gateway_key(std::string key);
  void revoke_gateway_keys();
  std::vector<std::string> minted_keys() const;
  // The account's current password (kPassword until changed) and phone number.
  std::string password() const;
  std::string phone() const;

  // The gateway's replies.
  void set_models(boost::json::array models);
  void set_catalog(boost::json::array entries);
  void set_pricing(boost::json::array entries);

  // Changes the profile /my/account answers with.
  void update_account(const std::function<void(boost::json::object&)>& change);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nolva::testing::fakes
