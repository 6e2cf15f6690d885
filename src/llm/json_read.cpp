#include "llm/json_read.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

namespace nolva::llm::detail {

std::string unexpected_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", v.get_double());
    // The JSON form of a string is its escaped, quoted debug form.
    case boost::json::kind::string:
      return "string " + boost::json::serialize(v);
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const boost::json::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_variant(std::string_view got,
                            std::initializer_list<std::string_view> expected) {
  std::string list;
  for (const auto name : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

std::string invalid_length(std::size_t got, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", got, expected);
}

}  // namespace nolva::llm::detail
