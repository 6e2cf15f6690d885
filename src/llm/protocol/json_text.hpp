#pragma once

// The compact JSON text of a value as it leaves the process (request bodies, tool arguments).

#include <boost/json/fwd.hpp>
#include <string>

namespace nolva::llm::protocol {

std::string json_text(const boost::json::value& v);
std::string json_text(const boost::json::object& o);

}  // namespace nolva::llm::protocol
