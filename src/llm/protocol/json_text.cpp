#include "llm/protocol/json_text.hpp"

#include <boost/json.hpp>

namespace nolva::llm::protocol {

std::string json_text(const boost::json::value& v) { return boost::json::serialize(v); }
std::string json_text(const boost::json::object& o) { return boost::json::serialize(o); }

}  // namespace nolva::llm::protocol
