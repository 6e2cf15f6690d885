#pragma once

// The checks every catalog write runs before it touches the database, the namespace rules
// of agent registrations, the widget tree checks, and the encoders of the JSON columns.
// Pure functions: no database, clock or shared state.

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "inbox/catalog/entry.hpp"

namespace nolva::inbox::catalog {

inline constexpr std::size_t kMaxIdentityFields = 4;
inline constexpr std::size_t kMaxMediaFields = 16;
inline constexpr std::size_t kMaxWidgetBytes = 65'536;
inline constexpr std::size_t kMaxHintBytes = 262'144;
inline constexpr std::size_t kMaxChannelMetaBytes = 16'384;
// A payload schema is stored with every row and read on every lookup; agents write it.
inline constexpr std::size_t kMaxSchemaBytes = 1 << 20;
// Names longer than this get no spelling suggestion (the distance is quadratic).
inline constexpr std::size_t kMaxSuggestedNameBytes = 256;

using Check = std::expected<void, std::string>;

// The seven write checks in order (kind, identity shape, identity resolvability, media
// fields, widget sizes, widget structures, hint size), after the schema size bound.
Check validate_entry(const NewCatalogEntry& entry);

Check validate_agent_namespace(std::string_view agent_id, std::string_view event_type);
Check validate_identity_fields_resolvable(const std::optional<std::vector<std::string>>& ids,
                                          const boost::json::value& schema);
Check validate_media_fields(const std::optional<std::vector<MediaField>>& media);
Check validate_widget_size(std::string_view column, const std::optional<boost::json::value>& widget);
Check validate_widget_structure(std::string_view column, const std::optional<boost::json::value>& widget,
                                const boost::json::value& schema);

// Levenshtein distance over code points.
std::size_t levenshtein(std::string_view a, std::string_view b);
// The nearest candidate within max(len/3, 2) edits, ties to the byte-wise first.
std::optional<std::string> closest_match(std::string_view target,
                                         const std::vector<std::string>& candidates);

// Top-level property names and required names of a schema, sorted and unique.
std::pair<std::set<std::string>, std::set<std::string>> extract_schema_keys(
    const boost::json::value& schema);

// Column encoders: NULL when absent; the array form is bounded by kMaxChannelMetaBytes.
std::expected<std::optional<std::string>, std::string> json_array_or_null(
    const std::optional<boost::json::array>& list);
std::optional<std::string> json_value_or_null(const std::optional<boost::json::value>& v);

}  // namespace nolva::inbox::catalog
