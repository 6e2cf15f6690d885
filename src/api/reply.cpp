#include "api/reply.hpp"

#include "util/json.hpp"

namespace nolva::api {

Reply json_reply(const boost::json::value& body, int status) {
  return Reply{status, std::string(kJsonType), util::json::dump(body)};
}

Reply text_reply(int status, std::string body) {
  return Reply{status, std::string(kTextType), std::move(body)};
}

Reply error_reply(const AppError& error) {
  return Reply{error.http_status(), std::string(kJsonType), util::json::dump(error.http_body())};
}

std::optional<std::string_view> Call::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace nolva::api
