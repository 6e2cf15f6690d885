#pragma once

#include <string>

#include "error/error.hpp"

namespace nolva::db {

// A store refusing an operation with a message of its own ("plan not found: …",
// a validation failure), with the kind saying which. SQLite failures reach callers
// as DbError instead; both are Errors whose what() is the text to show or log.
class StoreError : public Error {
 public:
  StoreError(ErrorKind kind, const std::string& message) : Error(kind, message) {}
};

}  // namespace nolva::db
