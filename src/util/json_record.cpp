#include "util/json_record.hpp"

#include <fmt/core.h>

#include <cmath>

namespace nolva::util::json {

namespace {

// The text in double quotes with the escapes a reader of error messages expects:
// quotes, backslashes and control characters escaped, everything else as is.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (const auto e = short_escape(c); !e.empty()) {
      out += e;
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string float_text(double d) {
  std::string s = format_plain_decimal(d);
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_:
      return "floating point `" + float_text(v.get_double()) + "`";
    case bj::kind::string:
      return "string " + quoted_for_message(v.get_string());
    case bj::kind::array:
      return "sequence";
    case bj::kind::object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const bj::value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const bj::value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string one_of(std::span<const std::string_view> names, std::string_view nothing) {
  switch (names.size()) {
    case 0:
      return std::string(nothing);
    case 1:
      return fmt::format("expected `{}`", names[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string ReadError::path_text() const {
  std::string out;
  for (const auto& seg : path) {
    if (seg.is_index) {
      out += fmt::format("[{}]", seg.index);
    } else {
      if (!out.empty()) out.push_back('.');
      out += seg.key;
    }
  }
  return out;
}

std::string ReadError::text() const {
  const std::string p = path_text();
  return p.empty() ? message : p + ": " + message;
}

void Reader::fail(std::string message) const {
  ReadFailure f;
  f.error.kind = ReadError::Kind::Data;
  f.error.message = std::move(message);
  f.error.path.reserve(path_.size());
  for (const auto& s : path_) {
    f.error.path.push_back(PathSegment{std::string(s.key), s.index, s.is_index});
  }
  throw f;
}

bool is_datetime(const bj::value& v) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return o.size() == 1 && o.begin()->key() == kDatetimeKey;
}

std::size_t read_unit_variant(const bj::value& v, std::span<const std::string_view> names,
                              Reader& r) {
  const auto index_of = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    r.fail(fmt::format("unknown variant `{}`, {}", name, one_of(names, "there are no variants")));
  };
  if (v.is_string()) return index_of(v.get_string());
  if (r.form() == Form::Toml) {
    if (!v.is_object() || is_datetime(v)) r.fail("wanted string or table");
    const auto& o = v.get_object();
    if (o.empty()) r.fail("wanted exactly 1 element, found 0 elements");
    if (o.size() > 1) r.fail("wanted exactly 1 element, more than 1 element");
    const auto& entry = *o.begin();
    const std::size_t index = index_of(entry.key());
    const auto& unit = entry.value();
    const bool empty = (unit.is_object() && !is_datetime(unit) && unit.get_object().empty()) ||
                       (unit.is_array() && unit.get_array().empty());
    if (!empty) {
      Reader::Step step(r, entry.key());
      r.fail_type(unit, "unit");
    }
    return index;
  }
  if (!v.is_object()) r.fail_type(v, "string or map");
  const auto& o = v.get_object();
  if (o.size() != 1) r.fail_value(v, "map with a single key");
  const auto& entry = *o.begin();
  const std::size_t index = index_of(entry.key());
  if (!entry.value().is_null()) {
    Reader::Step step(r, entry.key());
    r.fail_type(entry.value(), "unit");
  }
  return index;
}

namespace detail {

void fail_unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> keys) {
  r.fail(fmt::format("unknown field `{}`, {}", key, one_of(keys, "there are no fields")));
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

}  // namespace detail

}  // namespace nolva::util::json
