#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nolva {

// What went wrong, independent of the subsystem that noticed it. Boundaries decide by
// this kind (an HTTP status, a retry, a log level), never by searching an error's text.
enum class ErrorKind : std::uint8_t {
  NotFound,
  InvalidInput,
  Conflict,
  // The caller of this process is not signed in (the front-end answers a 401 by ending
  // the session). An outside service refusing our credentials is Provider or Network.
  Unauthorized,
  Forbidden,
  Timeout,
  Cancelled,
  Database,
  Io,
  Network,
  // A model provider or another outside service answered with a failure.
  Provider,
  Configuration,
  Internal,
};

// The kind's stable name ("not_found"), for logs and tests.
std::string_view error_kind_name(ErrorKind kind);

// The HTTP status a failure of this kind answers with. The one table of it.
int http_status_of(ErrorKind kind);

// The base of every subsystem's error: a kind and a message. `what()` is the text shown
// or logged: an optional context prefix naming the failed step ("open DbBundle: ") and the
// message. `message()` is the message alone, so a caller that wants the cause without the
// step reads it instead of stripping the prefix off the text.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message)
      : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, std::string_view context)
      : std::runtime_error(std::string(context) + message),
        kind_(kind),
        message_(std::move(message)),
        context_size_(context.size()) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The prefix of what() in front of the message ("" when there is none).
  std::string_view context() const noexcept {
    return std::string_view(what()).substr(0, context_size_);
  }

  // The same failure seen from an enclosing step: the kind and message stay, the context
  // becomes `context` followed by the old one.
  Error within(std::string_view context) const {
    return Error(kind_, message_, std::string(context) + std::string(this->context()));
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::size_t context_size_ = 0;
};

}  // namespace nolva
