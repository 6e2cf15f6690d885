#pragma once

// The records of the event catalog: a row as read back (`EventCatalogEntry`), the input of
// a write (`NewCatalogEntry`), media field declarations, and their JSON forms.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::inbox::catalog {

inline constexpr std::string_view kDefaultRenderer = "kv-table";

struct MediaField {
  std::string field;
  std::string kind;
  std::optional<std::string> fetch;
  std::optional<uint64_t> max_size_bytes;
  std::optional<std::vector<std::string>> accept_mime;
  bool operator==(const MediaField&) const = default;
};

struct EventCatalogEntry {
  std::string event_type;
  std::string display_name;
  std::optional<std::string> description;
  boost::json::value schema_json;
  std::string default_renderer;
  std::optional<std::string> owner_agent;
  bool auto_inbox = true;
  uint32_t version = 1;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> kind;
  std::optional<std::string> parent;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> identity_fields;
  std::optional<std::vector<MediaField>> media_fields;
  std::optional<boost::json::value> list_widget;
  std::optional<boost::json::value> detail_widget;
  std::optional<boost::json::value> card_widget;
  std::optional<boost::json::value> inbox_widget;
  std::optional<std::string> hint_skill_md;
};

struct NewCatalogEntry {
  std::string event_type;
  std::string display_name;
  std::optional<std::string> description;
  boost::json::value schema_json;
  std::string default_renderer{kDefaultRenderer};
  bool auto_inbox = true;
  std::optional<std::string> kind;
  std::optional<std::string> parent;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> identity_fields;
  std::optional<std::vector<MediaField>> media_fields;
  std::optional<boost::json::value> list_widget;
  std::optional<boost::json::value> detail_widget;
  std::optional<boost::json::value> card_widget;
  std::optional<boost::json::value> inbox_widget;
  std::optional<std::string> hint_skill_md;
};

boost::json::value to_json(const MediaField& m);
boost::json::array to_json(const std::vector<MediaField>& list);
// Absent optionals left out; schema and widgets as embedded values.
boost::json::object to_json(const EventCatalogEntry& e);
// All sixteen keys, absent optionals as null.
boost::json::object to_json(const NewCatalogEntry& e);

// Readers: "missing field `x`", "invalid type: …, expected …" (keys are unique in a
// parsed object; callers reading request text check duplicates while parsing).
std::expected<MediaField, std::string> media_field_from_json(const boost::json::value& v);
std::expected<std::vector<MediaField>, std::string> media_fields_from_json(const boost::json::value& v);
std::expected<NewCatalogEntry, std::string> new_entry_from_json(const boost::json::value& v);

// The twenty columns every catalog SELECT names, in table order (sink_bindings left out).
inline constexpr std::string_view kEntryColumns =
    "event_type, display_name, description, schema_json, default_renderer, owner_agent, "
    "auto_inbox, version, created_at, updated_at, kind, parent, category, identity_fields, "
    "media_fields, list_widget, detail_widget, card_widget, inbox_widget, hint_skill_md";

// One result row of those columns. Text that is not JSON never fails the read; a value of
// the wrong SQL type does (DbError).
EventCatalogEntry row_to_entry(const db::Statement& st);

// A new entry carrying the values of a stored one (for forks and patches).
NewCatalogEntry as_new_entry(const EventCatalogEntry& e);

}  // namespace nolva::inbox::catalog
