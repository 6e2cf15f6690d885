#include "business/nolvaai/pretty_json.hpp"

#include "util/json.hpp"

namespace nolva::business::nolvaai {

namespace {

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void write(std::string& out, const boost::json::value& v, std::size_t depth) {
  const bool object = v.is_object();
  if ((object && v.get_object().empty()) || (v.is_array() && v.get_array().empty()) ||
      (!object && !v.is_array())) {
    util::json::dump_to(out, v);
    return;
  }
  out.push_back(object ? '{' : '[');
  bool first = true;
  auto item = [&](const boost::json::value& e) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
  };
  if (object) {
    for (const auto& kv : v.get_object()) {
      item(kv.value());
      util::json::append_quoted(out, kv.key());
      out += ": ";
      write(out, kv.value(), depth + 1);
    }
  } else {
    for (const auto& e : v.get_array()) {
      item(e);
      write(out, e, depth + 1);
    }
  }
  newline(out, depth);
  out.push_back(object ? '}' : ']');
}

}  // namespace

std::string dump_pretty(const boost::json::value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace nolva::business::nolvaai
