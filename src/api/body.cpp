#include "api/body.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include "util/text.hpp"

namespace nolva::api {

bool is_json_content_type(std::string_view content_type) {
  const std::string_view essence =
      util::trim_chars(content_type.substr(0, content_type.find(';')), " \t");
  constexpr std::string_view kApp = "application/";
  if (essence.size() <= kApp.size() || !boost::algorithm::istarts_with(essence, kApp)) {
    return false;
  }
  const std::string_view subtype = essence.substr(kApp.size());
  return boost::algorithm::iequals(subtype, "json") ||
         (subtype.size() > 5 && boost::algorithm::iends_with(subtype, "+json"));
}

Reply unsupported_media_type() {
  return text_reply(415, "Expected request with `Content-Type: application/json`");
}

Reply json_syntax_error(std::string_view detail) {
  return text_reply(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

Reply json_shape_error(std::string_view detail) {
  return text_reply(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

std::string with_position(const util::json::ReadError& error) {
  std::string text = error.text();
  if (error.line != 0) {
    text += " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  }
  return text;
}

}  // namespace nolva::api
