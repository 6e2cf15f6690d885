#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

// Codecs shared by the records of agent definitions, conversation kinds and
// proposals: enumerations written as lower-case texts, raw JSON passed through
// unread, and the error texts of a failed top-level read.
namespace nolva::agent::json {

namespace uj = util::json;
namespace bj = boost::json;

// An enumeration read from one of `ReadNames` (several may map to one value)
// and written with `WriteNames[value]`.
template <class E, const auto& ReadNames, const auto& ReadValues, const auto& WriteNames>
struct EnumCodec {
  static std::string expecting() { return "enum"; }
  static void read(const bj::value& v, E& out, uj::Reader& r) {
    const std::size_t i = uj::read_unit_variant(v, ReadNames, r);
    out = ReadValues[i];
  }
  static bj::value write(E e, uj::Writer&) {
    return bj::value(bj::string_view(WriteNames[static_cast<std::size_t>(e)]));
  }
};

// A JSON object of free-form members.
struct RawObject {
  static std::string expecting() { return "a map"; }
  static void read(const bj::value& v, bj::object& out, uj::Reader& r) {
    if (!v.is_object()) r.fail_type(v, "a map");
    out = v.get_object();
  }
  static bj::value write(const bj::object& o, uj::Writer&) { return o; }
};

// The message of a failed read: a syntax error names its line and column, a
// data error is the reader's message.
std::string read_error_text(const uj::ReadError& e);

// Reads a T from JSON text; errors as read_error_text.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto r = uj::read_json<T>(text);
  if (!r) return std::unexpected(read_error_text(r.error()));
  return std::move(*r);
}

// Reads a T from a parsed value; errors as read_error_text.
template <class T>
std::expected<T, std::string> read_value(const bj::value& v) {
  auto r = uj::read<T>(v);
  if (!r) return std::unexpected(read_error_text(r.error()));
  return std::move(*r);
}

// The JSON value of a T (JSON form never fails for these records).
template <class T>
bj::value to_value(const T& v) {
  uj::Writer w(uj::Form::Json);
  return uj::Codec<T>::write(v, w);
}

}  // namespace nolva::agent::json
