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

namespace {

void indent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void pretty_to(std::string& out, const bj::value& v, std::size_t depth) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      uj::append_quoted(out, kv.key());
      out += ": ";
      pretty_to(out, kv.value(), depth + 1);
    }
    indent(out, depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      pretty_to(out, e, depth + 1);
    }
    indent(out, depth);
    out.push_back(']');
  } else {
    uj::dump_to(out, v);
  }
}

}  // namespace

std::string dump_pretty(const bj::value& v) {
  std::string out;
  pretty_to(out, v, 0);
  return out;
}

}  // namespace nolva::agent::json
