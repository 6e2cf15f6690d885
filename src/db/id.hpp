#pragma once

#include <string>
#include <string_view>

namespace nolva::db {

// "<prefix>_<yymmdd><4 hex>" (local date; "prj_260711" and four hex digits).
// Only 65,536 values exist per prefix and day: stores keying rows on these
// ids insert through insert_with_fresh_id (db/sqlite.hpp) so that a collision
// draws a new id instead of failing the write.
std::string generate_id(std::string_view prefix);

}  // namespace nolva::db
