#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "shell/types.hpp"

namespace nolva::shell {

// A missing or ill-typed argument (the invalid-input kind); the call fails with
// what() before the command runs.
class ArgError : public Error {
 public:
  explicit ArgError(std::string message) : Error(ErrorKind::InvalidInput, std::move(message)) {}
};

// Decodes the arguments of one call. Required getters throw ArgError when the key
// is missing, null or of the wrong type; optional getters give nullopt for a
// missing or null key and throw only on a wrong type.
class Args {
 public:
  Args(const boost::json::object& args, std::string_view command)
      : args_(args), command_(command) {}

  std::string string(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  std::optional<int64_t> opt_integer(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;
  // A JSON value taken as it comes; a missing key is an error, null is a value.
  Json value(std::string_view key) const;
  // A JSON object, to be read by the owning record's own reader.
  const boost::json::object& record(std::string_view key) const;

  // An error for `key` in the shell's wording.
  ArgError error(std::string_view key, std::string_view why) const;

 private:
  const Json* find(std::string_view key) const;
  const Json& required(std::string_view key) const;

  const boost::json::object& args_;
  std::string command_;
};

}  // namespace nolva::shell
