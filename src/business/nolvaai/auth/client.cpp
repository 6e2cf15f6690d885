#include "business/nolvaai/auth/client.hpp"

#include <fmt/format.h>

namespace nolva::business::nolvaai::auth {

boost::json::object sms_code_body(const SmsCodeRequest& request) {
  boost::json::object body;
  body["phone"] = request.phone;
  if (request.scene) body["scene"] = *request.scene;
  if (request.captcha_ticket && request.captcha_randstr) {
    body["captcha_ticket"] = *request.captcha_ticket;
    body["captcha_randstr"] = *request.captcha_randstr;
  }
  return body;
}

boost::asio::awaitable<SmsCodeResp> NolvaaiAuthClient::request_sms_code(
    const platform::http::PlatformHttpClient& http, SmsCodeRequest request) {
  const auto doc =
      co_await http.post(std::string(kAccountsPrefix) + "/sms-code", sms_code_body(request));
  auto reply = util::json::read<SmsCodeResp>(doc);
  if (!reply) {
    throw AppError::other(fmt::format("malformed sms-code response: {}", reply.error().text()));
  }
  co_return std::move(*reply);
}

}  // namespace nolva::business::nolvaai::auth
