#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace nolva {

// The one error in which IPC commands and loopback HTTP handlers report a failure
// to the front-end. Each kind has a text form (IPC) and an HTTP form (status plus
// {"error":true,"message":…}). Subsystems convert their own errors at the boundary.
//
// The five wrapping kinds (Database, Io, Serialization, HttpRequest, Other) keep
// the foreign error's own text, captured when the AppError is made.
//
// Every AppError also carries an ErrorKind, which alone decides its HTTP status
// (http_status_of). A kind's default ErrorKind follows from it; an AppError made
// from a subsystem's Error keeps that error's text and its ErrorKind.
class AppError : public std::exception {
 public:
  enum class Kind : uint8_t {
    Database,
    Configuration,
    Io,
    Serialization,
    HttpRequest,
    NotFound,
    BadRequest,
    Unauthorized,
    Forbidden,
    Auth,
    Conflict,
    InvalidState,
    Validation,
    Internal,
    Other,
  };

  AppError(Kind kind, std::string message)
      : kind_(kind), error_kind_(error_kind_of(kind)), message_(std::move(message)) {}

  // The ErrorKind an AppError kind stands for.
  static ErrorKind error_kind_of(Kind kind);

  static AppError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static AppError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static AppError http_request(std::string m) { return {Kind::HttpRequest, std::move(m)}; }
  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
  static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AppError invalid_state(std::string m) { return {Kind::InvalidState, std::move(m)}; }
  static AppError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError other(std::string m) { return {Kind::Other, std::move(m)}; }

  // A subsystem's error: its own text unprefixed (the Other kind's text form) and its
  // ErrorKind, so the HTTP status follows what went wrong.
  static AppError from_error(const Error& e);

  // Any exception caught at a boundary: an AppError stays itself, an Error goes
  // through from_error, anything else becomes Other with the exception's own text.
  static AppError from_exception(std::exception_ptr e);

  Kind kind() const { return kind_; }
  ErrorKind error_kind() const { return error_kind_; }
  // The held message or the wrapped error's own text, without a prefix.
  const std::string& message() const { return message_; }

  // The text form: kind prefix followed by the message ("Not found: x").
  std::string text() const;
  const char* what() const noexcept override;

  // The HTTP form.
  int http_status() const;
  boost::json::object http_body() const;

  // The IPC form: the text form as one JSON string value.
  boost::json::string ipc_value() const { return boost::json::string(text()); }

 private:
  Kind kind_;
  ErrorKind error_kind_;
  std::string message_;
  mutable std::string what_;
};

}  // namespace nolva
