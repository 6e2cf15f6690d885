#include "util/schema_check.hpp"

#include "util/json.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <optional>

#include "util/text.hpp"

namespace nolva::util::schema_check {

namespace json = boost::json;

namespace {

constexpr std::size_t kShortLimit = 80;
constexpr std::size_t kEnumShown = 5;

bool is_integer(const json::value& v) { return v.is_int64() || v.is_uint64(); }

const char* type_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "integer";
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "null";
}

bool type_matches(std::string_view name, const json::value& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_bool();
  if (name == "integer") return is_integer(v);
  if (name == "number") return v.is_number();
  if (name == "string") return v.is_string();
  if (name == "array") return v.is_array();
  if (name == "object") return v.is_object();
  return true;  // names outside the subset constrain nothing
}

// Shortest round-trip decimal without an exponent; whole numbers without a fraction.
std::string number_text(double n) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::optional<double> number_of(const json::object& schema, std::string_view key) {
  const auto* v = schema.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// A bound that must be a non-negative integer to count.
std::optional<std::uint64_t> count_of(const json::object& schema, std::string_view key) {
  const auto* v = schema.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// False after appending the type message, when no allowed type matches.
bool check_type(const json::object& schema, const json::value& value, std::string_view path,
                std::vector<std::string>& errors) {
  const auto* type = schema.if_contains("type");
  if (type == nullptr) return true;
  std::vector<std::string_view> names;
  if (type->is_string()) {
    names.emplace_back(type->get_string());
  } else if (type->is_array()) {
    for (const auto& member : type->get_array()) {
      if (member.is_string()) names.emplace_back(member.get_string());
    }
  }
  if (names.empty()) return true;
  for (const auto name : names) {
    if (type_matches(name, value)) return true;
  }
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names.front());
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += " | ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  errors.push_back(fmt::format("{}: expected type {}, got {}", path, expected, type_name(value)));
  return false;
}

void check_number(const json::object& schema, double n, std::string_view path,
                  std::vector<std::string>& errors) {
  if (auto m = number_of(schema, "minimum"); m && *m > n) {
    errors.push_back(
        fmt::format("{}: value {} below minimum {}", path, number_text(n), number_text(*m)));
  }
  if (auto m = number_of(schema, "maximum"); m && *m < n) {
    errors.push_back(
        fmt::format("{}: value {} above maximum {}", path, number_text(n), number_text(*m)));
  }
  if (auto m = number_of(schema, "exclusiveMinimum"); m && *m >= n) {
    errors.push_back(
        fmt::format("{}: value {} must be > {}", path, number_text(n), number_text(*m)));
  }
  if (auto m = number_of(schema, "exclusiveMaximum"); m && *m <= n) {
    errors.push_back(
        fmt::format("{}: value {} must be < {}", path, number_text(n), number_text(*m)));
  }
}

void check_string(const json::object& schema, std::string_view s, std::string_view path,
                  std::vector<std::string>& errors) {
  const std::size_t chars = char_count(s);
  if (auto m = count_of(schema, "minLength"); m && chars < *m) {
    errors.push_back(fmt::format("{}: expected at least {} characters, got {}", path, *m, chars));
  }
  if (auto m = count_of(schema, "maxLength"); m && *m < chars) {
    errors.push_back(fmt::format("{}: expected at most {} characters, got {}", path, *m, chars));
  }
}

void check_array(const json::object& schema, const json::array& arr, std::string_view path,
                 std::vector<std::string>& errors) {
  if (const auto* items = schema.if_contains("items")) {
    for (std::size_t i = 0; i < arr.size(); ++i) {
      validate_inner(*items, arr[i], fmt::format("{}[{}]", path, i), errors);
    }
  }
  if (auto m = count_of(schema, "minItems"); m && arr.size() < *m) {
    errors.push_back(fmt::format("{}: expected at least {} items, got {}", path, *m, arr.size()));
  }
  if (auto m = count_of(schema, "maxItems"); m && arr.size() > *m) {
    errors.push_back(fmt::format("{}: expected at most {} items, got {}", path, *m, arr.size()));
  }
}

void check_object(const json::object& schema, const json::object& obj, std::string_view path,
                  std::vector<std::string>& errors) {
  if (const auto* required = schema.if_contains("required"); required && required->is_array()) {
    for (const auto& key : required->get_array()) {
      if (key.is_string() && !obj.contains(key.get_string())) {
        errors.push_back(fmt::format("{}: missing required field `{}`", path,
                                     std::string_view(key.get_string())));
      }
    }
  }
  const json::object* properties = nullptr;
  if (const auto* p = schema.if_contains("properties"); p && p->is_object()) {
    properties = &p->get_object();
    for (const auto& [key, sub] : *properties) {
      if (const auto* member = obj.if_contains(key)) {
        validate_inner(sub, *member, fmt::format("{}.{}", path, std::string_view(key)), errors);
      }
    }
  }
  const auto* additional = schema.if_contains("additionalProperties");
  if (additional == nullptr) return;
  const bool forbid = additional->is_bool() && !additional->get_bool();
  if (!forbid && !additional->is_object()) return;
  for (const auto& [key, member] : obj) {
    if (properties != nullptr && properties->contains(key)) continue;
    if (forbid) {
      errors.push_back(
          fmt::format("{}: unknown field `{}` not allowed (additionalProperties: false)", path,
                      std::string_view(key)));
    } else {
      validate_inner(*additional, member, fmt::format("{}.{}", path, std::string_view(key)),
                     errors);
    }
  }
}

}  // namespace

std::string short_json(const json::value& value) {
  std::string text = util::json::dump(value);
  if (text.size() <= kShortLimit) return text;
  std::size_t cut = kShortLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\xE2\x80\xA6";  // …
  return text;
}

void validate_inner(const json::value& schema_value, const json::value& value,
                    std::string_view path, std::vector<std::string>& errors) {
  if (!schema_value.is_object()) return;
  const auto& schema = schema_value.get_object();
  if (!check_type(schema, value, path, errors)) return;

  if (const auto* options = schema.if_contains("enum"); options && options->is_array()) {
    const auto& members = options->get_array();
    if (std::find(members.begin(), members.end(), value) == members.end()) {
      std::string list;
      for (std::size_t i = 0; i < members.size() && i < kEnumShown; ++i) {
        if (i > 0) list += ", ";
        list += short_json(members[i]);
      }
      if (members.size() > kEnumShown) list += ", \xE2\x80\xA6";
      errors.push_back(fmt::format("{}: value {} not in enum [{}]", path, short_json(value), list));
    }
  }
  if (const auto* constant = schema.if_contains("const"); constant && *constant != value) {
    errors.push_back(
        fmt::format("{}: value {} != const {}", path, short_json(value), short_json(*constant)));
  }

  if (value.is_number()) {
    check_number(schema, value.to_number<double>(), path, errors);
  } else if (value.is_string()) {
    check_string(schema, value.get_string(), path, errors);
  } else if (value.is_array()) {
    check_array(schema, value.get_array(), path, errors);
  } else if (value.is_object()) {
    check_object(schema, value.get_object(), path, errors);
  }
}

std::vector<std::string> validate(const json::value& schema, const json::value& value) {
  std::vector<std::string> errors;
  validate_inner(schema, value, "$", errors);
  return errors;
}

}  // namespace nolva::util::schema_check
