#pragma once

// Error texts of strict JSON record reading, in the wording the rest of the system expects.
// Stand-in until the shared strict reader in util/json lands; the message readers are its only
// users here.

#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nolva::llm::detail {

// How a value is named in an invalid-type error: `string "x"`, "integer `5`", "map", ...
std::string unexpected_text(const boost::json::value& v);

std::string invalid_type(const boost::json::value& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
std::string invalid_length(std::size_t got, std::string_view expected);

}  // namespace nolva::llm::detail
