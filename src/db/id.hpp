#pragma once

#include "util/ids.hpp"

namespace nolva::db {

// Short prefixed ids ("prj_260711" and four hex digits). Only 65,536 values exist
// per prefix and day: stores keying rows on these ids insert through
// insert_with_fresh_id (db/sqlite.hpp) so that a collision draws a new id instead
// of failing the write.
using util::generate_id;

}  // namespace nolva::db
