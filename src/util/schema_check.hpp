#pragma once

// Checks a JSON value against a small subset of JSON Schema: `type`, `enum`, `const`, `minimum`,
// `maximum`, `exclusiveMinimum`, `exclusiveMaximum`, `minLength`, `maxLength`, `items`,
// `minItems`, `maxItems`, `required`, `properties`, `additionalProperties`. Other keywords are
// ignored, and a schema that is not an object checks nothing.
//
// Every violation becomes one line that starts with the JSON path of the offending value ("$",
// "$.rows[2].id"); an empty list means the value conforms. Stateless and thread-safe.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::util::schema_check {

// Appends one message per violation of `value` against `schema` to `errors`, in check order.
// A type mismatch stops the checks of that value (and of everything below it).
void validate_inner(const boost::json::value& schema, const boost::json::value& value,
                    std::string_view path, std::vector<std::string>& errors);

// validate_inner from the root path "$" into a fresh list.
std::vector<std::string> validate(const boost::json::value& schema,
                                  const boost::json::value& value);

// The value as compact JSON; past 80 bytes, cut on a character boundary at or before byte 80 and
// followed by "…".
std::string short_json(const boost::json::value& value);

}  // namespace nolva::util::schema_check
