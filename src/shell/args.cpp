#include "shell/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "util/json_record.hpp"

namespace nolva::shell {

ArgError Args::error(std::string_view key, std::string_view why) const {
  return ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

const Json* Args::find(std::string_view key) const {
  const auto* v = args_.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

const Json& Args::required(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) {
    throw error(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return *v;
}

namespace {

[[noreturn]] void wrong_type(const Args& a, std::string_view key, const Json& v,
                             std::string_view expected) {
  throw a.error(key, util::json::invalid_type(v, expected));
}

std::string as_string(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_string()) wrong_type(a, key, v, "a string");
  return std::string(v.get_string());
}

int64_t as_integer(const Args& a, std::string_view key, const Json& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.get_uint64());
  }
  // JavaScript numbers may arrive as doubles; an integral one in range is fine.
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
  }
  wrong_type(a, key, v, "i64");
}

bool as_flag(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_bool()) wrong_type(a, key, v, "a boolean");
  return v.get_bool();
}

std::vector<std::string> as_strings(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_array()) wrong_type(a, key, v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) out.push_back(as_string(a, key, e));
  return out;
}

}  // namespace

std::string Args::string(std::string_view key) const {
  return as_string(*this, key, required(key));
}

std::optional<std::string> Args::opt_string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::nullopt;
  return as_string(*this, key, *v);
}

int64_t Args::integer(std::string_view key) const { return as_integer(*this, key, required(key)); }

std::optional<int64_t> Args::opt_integer(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::nullopt;
  return as_integer(*this, key, *v);
}

bool Args::flag(std::string_view key) const { return as_flag(*this, key, required(key)); }

std::optional<bool> Args::opt_flag(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::nullopt;
  return as_flag(*this, key, *v);
}

std::vector<std::string> Args::strings(std::string_view key) const {
  return as_strings(*this, key, required(key));
}

std::optional<std::vector<std::string>> Args::opt_strings(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::nullopt;
  return as_strings(*this, key, *v);
}

Json Args::value(std::string_view key) const {
  const auto* v = args_.if_contains(key);
  if (v == nullptr) {
    throw error(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return *v;
}

const boost::json::object& Args::record(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_object()) wrong_type(*this, key, v, "a map");
  return v.get_object();
}

}  // namespace nolva::shell
