#include "error/error.hpp"

namespace nolva {

std::string_view error_kind_name(ErrorKind kind) {
  using K = ErrorKind;
  switch (kind) {
    case K::NotFound:
      return "not_found";
    case K::InvalidInput:
      return "invalid_input";
    case K::Conflict:
      return "conflict";
    case K::Unauthorized:
      return "unauthorized";
    case K::Forbidden:
      return "forbidden";
    case K::Timeout:
      return "timeout";
    case K::Cancelled:
      return "cancelled";
    case K::Database:
      return "database";
    case K::Io:
      return "io";
    case K::Network:
      return "network";
    case K::Provider:
      return "provider";
    case K::Configuration:
      return "configuration";
    case K::Internal:
      return "internal";
  }
  return "internal";
}

int http_status_of(ErrorKind kind) {
  using K = ErrorKind;
  switch (kind) {
    case K::NotFound:
      return 404;
    case K::InvalidInput:
      return 400;
    case K::Conflict:
      return 409;
    case K::Unauthorized:
      return 401;
    case K::Forbidden:
      return 403;
    // An outside service or a wait gave up: the gateway-timeout answer.
    case K::Timeout:
      return 504;
    // The work was stopped (shutdown, account switch, user cancel): try again later.
    case K::Cancelled:
      return 503;
    case K::Network:
    case K::Provider:
      return 502;
    case K::Database:
    case K::Io:
    case K::Configuration:
    case K::Internal:
      return 500;
  }
  return 500;
}

}  // namespace nolva
