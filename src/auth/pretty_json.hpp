#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "util/json.hpp"

namespace nolva::auth {

// The human-readable form of the account files (the index, the pending sign-in): the
// tree's one pretty printer, util::json::dump_pretty. Kept under this name for the
// callers that still spell it so.
inline std::string dump_pretty(const boost::json::value& v) { return util::json::dump_pretty(v); }

}  // namespace nolva::auth
