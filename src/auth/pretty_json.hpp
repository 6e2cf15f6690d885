#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace nolva::auth {

// The human-readable form of the account files (the index, the pending sign-in): two
// spaces per level, ": " after keys, empty containers as "[]" and "{}", no final
// newline. Scalars print as util::json::dump prints them.
std::string dump_pretty(const boost::json::value& v);

}  // namespace nolva::auth
