#pragma once

// The sign-in code request of the platform's accounts API.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "business/nolvaai/auth/types.hpp"
#include "platform/http.hpp"

namespace nolva::business::nolvaai::auth {

inline constexpr std::string_view kAccountsPrefix = "/accounts";

struct SmsCodeRequest {
  std::string phone;
  std::optional<std::string> scene;
  // Sent only as a pair.
  std::optional<std::string> captcha_ticket;
  std::optional<std::string> captcha_randstr;
};

// The body of a code request: `phone`, then `scene` when given, then both captcha values
// when both are given.
boost::json::object sms_code_body(const SmsCodeRequest& request);

class NolvaaiAuthClient {
 public:
  // Asks the platform to send a sign-in code. Errors of the platform call pass through
  // unchanged; an unreadable reply is "malformed sms-code response: {}".
  static boost::asio::awaitable<SmsCodeResp> request_sms_code(
      const platform::http::PlatformHttpClient& http, SmsCodeRequest request);
};

}  // namespace nolva::business::nolvaai::auth
