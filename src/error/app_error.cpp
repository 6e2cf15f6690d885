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

int AppError::http_status() const {
  switch (kind_) {
    case Kind::Serialization:
    case Kind::BadRequest:
    case Kind::Validation: return 400;
    case Kind::HttpRequest: return 502;
    case Kind::NotFound: return 404;
    case Kind::Unauthorized:
    case Kind::Auth: return 401;
    case Kind::Forbidden: return 403;
    case Kind::Conflict: return 409;
    case Kind::Database:
    case Kind::Configuration:
    case Kind::Io:
    case Kind::InvalidState:
    case Kind::Internal:
    case Kind::Other: return 500;
  }
  return 500;
}

boost::json::object AppError::http_body() const {
  boost::json::object body;
  body["error"] = true;
  body["message"] = message_;
  return body;
}

AppError AppError::from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& err) {
    return err;
  } catch (const std::exception& err) {
    return other(err.what());
  } catch (...) {
    return other("unknown error");
  }
}

AppError AppError::from_rag_error_text(std::string_view text) {
  struct PassThrough {
    std::string_view prefix;
    Kind kind;
  };
  static constexpr PassThrough kPass[] = {
      {"Record not found: ", Kind::NotFound},
      {"Conflict: ", Kind::Conflict},
      {"Invalid input: ", Kind::BadRequest},
      {"Serialization error: ", Kind::BadRequest},
  };
  for (const auto& p : kPass) {
    if (text.starts_with(p.prefix)) return {p.kind, std::string(text.substr(p.prefix.size()))};
  }
  static constexpr std::string_view kKept[] = {
      "Storage error: ", "Embedding error: ", "LLM error: ", "Pipeline error: ", "Query error: ",
      "Vault error: ",   "Job error: ",       "I/O error: ", "Cancelled"};
  for (auto k : kKept) {
    if (text.starts_with(k)) return internal(std::string(text));
  }
  return bad_request(std::string(text));
}

}  // namespace nolva
