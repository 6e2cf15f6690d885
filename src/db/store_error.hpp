#pragma once

#include <stdexcept>
#include <string>

namespace nolva::db {

// A store refusing an operation with a message of its own ("plan not found: …",
// a validation failure). SQLite failures reach callers as DbError instead;
// both are std::runtime_error whose what() is the text to show or log.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace nolva::db
