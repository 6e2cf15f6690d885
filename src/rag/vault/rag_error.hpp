#pragma once

// The knowledge base's error: a kind and the text shown for it. It lives beside
// the vault until the knowledge base proper has a folder of its own.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "error/app_error.hpp"
#include "error/error.hpp"

namespace nolva::db {
class DbError;
}

namespace nolva::rag {

class RagError : public Error {
 public:
  // In declared order; what() is the kind's display text around the detail (the
  // display text is the base's context, the detail its message).
  enum class Kind : uint8_t {
    Storage,
    NotFound,
    Conflict,
    InvalidInput,
    Embedding,
    Llm,
    Pipeline,
    Message,
    Query,
    Vault,
    Job,
    Cancelled,
    Serialization,
    Io,
  };

  RagError(Kind kind, std::string detail);

  static RagError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
  static RagError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static RagError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static RagError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static RagError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  // A constraint violation becomes the conflict kind, anything else (the pool's
  // time-out included) the storage kind, both carrying SQLite's text.
  static RagError from_db(const db::DbError& e);

  Kind kind() const { return kind_; }
  // The text without the kind's frame ("vault file vfile-…").
  const std::string& detail() const { return detail_; }

  // The general kind of a knowledge-base kind.
  static ErrorKind error_kind_of(Kind kind);

 private:
  Kind kind_;
  std::string detail_;
};

// The HTTP/IPC form of a knowledge-base failure: not-found, conflict and the input kinds
// keep their detail under the matching AppError kind; every other kind stays whole
// (its framed text) inside Internal.
AppError to_app_error(const RagError& e);

// Runs `fn`, turning a DbError it throws into the matching RagError.
template <class F>
decltype(auto) with_rag_errors(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const db::DbError& e) {
    throw RagError::from_db(e);
  }
}

}  // namespace nolva::rag
