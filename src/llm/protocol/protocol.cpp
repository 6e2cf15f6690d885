#include "llm/protocol/protocol.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace nolva::llm::protocol {

namespace json = boost::json;

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string status_line(int status) {
  const auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

double wire_temperature(float temperature) {
  return std::round(static_cast<double>(temperature) * 100.0) / 100.0;
}

std::optional<std::uint32_t> read_u32(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (const auto* i = v->if_int64()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*i, kMax));
  }
  if (const auto* u = v->if_uint64())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*u, kMax));
  return std::nullopt;
}

const json::value* member(const json::value* v, std::string_view key) {
  const auto* obj = v ? v->if_object() : nullptr;
  return obj ? obj->if_contains(key) : nullptr;
}

std::string_view string_member(const json::value* v, std::string_view key) {
  const auto* s = member(v, key);
  return s && s->is_string() ? std::string_view(s->get_string()) : std::string_view();
}

error::LlmError in_stream_error(const json::value& err) {
  std::string message;
  std::string markers;  // type and code, lower-cased, for classification
  if (const auto* obj = err.if_object()) {
    if (const auto* m = obj->if_contains("message"); m && m->is_string()) {
      message = m->as_string().c_str();
    }
    for (const auto* key : {"type", "code", "status"}) {
      if (const auto* v = obj->if_contains(key)) {
        markers += ' ';
        markers += v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
      }
    }
  } else if (const auto* s = err.if_string()) {
    message = s->c_str();
  }
  if (message.empty()) message = json::serialize(err);
  markers = lower(markers);
  if (markers.find("overloaded") != std::string::npos || markers.find("529") != std::string::npos) {
    return error::LlmError::rate_limited(30);
  }
  if (markers.find("rate_limit") != std::string::npos || markers.find("429") != std::string::npos) {
    return error::LlmError::rate_limited(60);
  }
  if (markers.find("insufficient_quota") != std::string::npos) {
    return error::LlmError::quota_exhausted(message);
  }
  return error::LlmError::network_error(fmt::format("provider error in stream: {}", message));
}

}  // namespace nolva::llm::protocol
