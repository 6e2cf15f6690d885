#include "error/app_error.hpp"

namespace nolva {

namespace {

std::string_view prefix(AppError::Kind kind) {
  using K = AppError::Kind;
  switch (kind) {
    case K::Database: return "Database error: ";
    case K::Configuration: return "Configuration error: ";
    case K::Io: return "IO error: ";
    case K::Serialization: return "Serialization error: ";
    case K::HttpRequest: return "HTTP request error: ";
    case K::NotFound: return "Not found: ";
    case K::BadRequest: return "Bad request: ";
    case K::Unauthorized: return "Unauthorized: ";
    case K::Forbidden: return "Forbidden: ";
    case K::Auth: return "Auth error: ";
    case K::Conflict: return "Conflict: ";
    case K::InvalidState: return "Invalid state: ";
    case K::Validation: return "Validation error: ";
    case K::Internal:
    case K::Other: return "";
  }
  return "";
}

}  // namespace

std::string AppError::text() const {
  std::string s(prefix(kind_));
  s += message_;
  return s;
}

const char* AppError::what() const noexcept {
  if (what_.empty()) what_ = text();
  return what_.c_str();
}

ErrorKind AppError::error_kind_of(Kind kind) {
  switch (kind) {
    case Kind::Database:
      return ErrorKind::Database;
    case Kind::Configuration:
      return ErrorKind::Configuration;
    case Kind::Io:
      return ErrorKind::Io;
    case Kind::Serialization:
    case Kind::BadRequest:
    case Kind::Validation:
      return ErrorKind::InvalidInput;
    case Kind::HttpRequest:
      return ErrorKind::Network;
    case Kind::NotFound:
      return ErrorKind::NotFound;
    case Kind::Unauthorized:
    case Kind::Auth:
      return ErrorKind::Unauthorized;
    case Kind::Forbidden:
      return ErrorKind::Forbidden;
    case Kind::Conflict:
      return ErrorKind::Conflict;
    case Kind::InvalidState:
    case Kind::Internal:
    case Kind::Other:
      return ErrorKind::Internal;
  }
  return ErrorKind::Internal;
}

int AppError::http_status() const { return http_status_of(error_kind_); }

boost::json::object AppError::http_body() const {
  boost::json::object body;
  body["error"] = true;
  body["message"] = message_;
  return body;
}

AppError AppError::from_error(const Error& e) {
  AppError out = other(e.what());
  out.error_kind_ = e.kind();
  return out;
}

AppError AppError::from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& err) {
    return err;
  } catch (const Error& err) {
    return from_error(err);
  } catch (const std::exception& err) {
    return other(err.what());
  } catch (...) {
    return other("unknown error");
  }
}

}  // namespace nolva
