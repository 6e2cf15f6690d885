#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "util/json_record.hpp"

namespace nolva::api::config {

// The body of PATCH /api/config. A member that is absent or JSON null is "not given";
// a given member replaces its stored section whole.
struct UpdateConfigRequest {
  std::optional<boost::json::value> general;
  std::optional<boost::json::value> chat;
  std::optional<boost::json::value> auto_reply;
  std::optional<boost::json::value> notification;
  std::optional<boost::json::value> knowledge;
};

// Reads the body: an object (unknown keys skipped, a repeated member refused) or an
// array of exactly five values in member order. Text after the object or array is
// ignored. Data errors (wrong shape) and syntax errors (malformed JSON, nesting past
// 127 levels, an array longer than five) carry the position where reading stopped.
std::expected<UpdateConfigRequest, util::json::ReadError> read_update_config_request(
    std::string_view body);

}  // namespace nolva::api::config
