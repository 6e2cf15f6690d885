#include "auth/pretty_json.hpp"

#include "util/json.hpp"

namespace nolva::auth {
namespace {

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void write(std::string& out, const boost::json::value& v, std::size_t depth) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : obj) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, depth + 1);
      util::json::append_quoted(out, kv.key());
      out += ": ";
      write(out, kv.value(), depth + 1);
    }
    newline(out, depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : arr) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, depth + 1);
      write(out, e, depth + 1);
    }
    newline(out, depth);
    out.push_back(']');
  } else {
    util::json::dump_to(out, v);
  }
}

}  // namespace

std::string dump_pretty(const boost::json::value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace nolva::auth
