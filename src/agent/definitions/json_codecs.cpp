#include "agent/definitions/json_codecs.hpp"

#include <fmt/core.h>

#include "util/json.hpp"

namespace nolva::agent::json {

std::string read_error_text(const uj::ReadError& e) {
  if (e.kind == uj::ReadError::Kind::Syntax) {
    return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
  }
  return e.message;
}

}  // namespace nolva::agent::json
