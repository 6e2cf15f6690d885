#pragma once

// Field mappings: how a sink binding projects a dispatched task's payload onto the input of
// its sink. Targets are kept in ascending byte order and every traversal follows it.
// Pure values and functions; any number of tasks may apply one mapping at once.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nolva::sink::mapping {

struct TransformIdentity {};
struct TransformLower {};
struct TransformUpper {};
struct TransformTruncate {
  uint64_t max = 0;
};
using Transform = std::variant<TransformIdentity, TransformLower, TransformUpper, TransformTruncate>;

struct MappingSource;
struct SourcePointer {
  std::string path;
  std::optional<Transform> transform;
};
struct SourceLiteral {
  boost::json::value value;
};
struct SourceCompose {
  std::vector<MappingSource> parts;
  std::optional<std::string> sep;
};
struct SourceEventTime {};
struct SourceProcessingTime {};
struct MappingSource {
  std::variant<SourcePointer, SourceLiteral, SourceCompose, SourceEventTime, SourceProcessingTime> kind;
};

struct MappingError {
  // The one case: a compose source without parts.
  std::string text() const { return "compose mapping has no parts"; }
};

struct FieldMapping {
  std::map<std::string, MappingSource> fields;

  std::expected<boost::json::object, MappingError> apply(const boost::json::value& payload, int64_t event_time_ms,
                                                         int64_t processing_time_ms) const;
};

std::expected<boost::json::value, MappingError> resolve(const MappingSource& source, const boost::json::value& payload,
                                                        int64_t event_time_ms, int64_t processing_time_ms);
boost::json::value apply_transform(const Transform& t, const boost::json::value& v);

boost::json::value to_json(const Transform& t);
boost::json::value to_json(const MappingSource& s);
boost::json::value to_json(const FieldMapping& m);

std::expected<Transform, std::string> transform_from_json(const boost::json::value& v);
std::expected<MappingSource, std::string> source_from_json(const boost::json::value& v);
std::expected<FieldMapping, std::string> mapping_from_json(const boost::json::value& v);
// From text, with " at line L column C" after a syntax error.
std::expected<FieldMapping, std::string> mapping_from_text(std::string_view text);

}  // namespace nolva::sink::mapping
