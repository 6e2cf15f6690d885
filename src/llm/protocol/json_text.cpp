#include "llm/protocol/json_text.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace nolva::llm::protocol {

std::string json_text(const boost::json::value& v) { return util::json::dump(v); }
std::string json_text(const boost::json::object& o) { return util::json::dump(o); }

}  // namespace nolva::llm::protocol
