#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "api/router.hpp"
#include "db/sqlite.hpp"

namespace nolva::api::config {

// GET and PATCH on the group's root: the account's five settings sections.
Router routes();

// The stored section under `key`, parsed; nothing when the row is missing, NULL or not
// JSON. A failing read throws db::DbError (it is not taken for a missing row).
std::optional<boost::json::value> read_config_key(db::Connection& conn, std::string_view key);

}  // namespace nolva::api::config
