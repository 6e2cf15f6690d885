#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/reply.hpp"
#include "util/json_record.hpp"

namespace nolva::api {

// Whether a Content-Type names JSON: application/json or application/<x>+json, with
// any parameters.
bool is_json_content_type(std::string_view content_type);

// The standard refusals of a JSON body (texts shared by every route).
Reply unsupported_media_type();
Reply json_syntax_error(std::string_view detail);
Reply json_shape_error(std::string_view detail);

// " at line L column C" when the error carries a position.
std::string with_position(const util::json::ReadError& error);

// Reads the request body as a strict record T: 415 without a JSON content type, 400
// when the text is not JSON, 422 when it does not fit T.
template <class T>
std::expected<T, Reply> read_json_body(const Call& call) {
  const auto type = call.request().header("content-type");
  if (!type || !is_json_content_type(*type)) return std::unexpected(unsupported_media_type());
  auto rec = util::json::read_json<T>(call.request().body);
  if (!rec) {
    const auto text = with_position(rec.error());
    return std::unexpected(rec.error().kind == util::json::ReadError::Kind::Syntax
                               ? json_syntax_error(text)
                               : json_shape_error(text));
  }
  return std::move(*rec);
}

}  // namespace nolva::api
