#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace nolva::business::nolvaai {

// JSON text indented by two spaces per level, "key": value, numbers as util::json::dump
// writes them.
std::string dump_pretty(const boost::json::value& v);

}  // namespace nolva::business::nolvaai
