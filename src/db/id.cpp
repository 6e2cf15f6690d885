#include "db/id.hpp"

#include "util/ids.hpp"
#include "util/time.hpp"

namespace nolva::db {

std::string generate_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += util::local_date_compact(util::now_ms());
  id += util::uuid_v4().substr(0, 4);
  return id;
}

}  // namespace nolva::db
