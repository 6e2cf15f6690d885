#pragma once

// What the file and media tools share around their items envelope: the schema and the
// three-line failure of unreadable arguments.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/items.hpp"
#include "util/json.hpp"

namespace nolva::agent::tools::file {

// {"type":"object","properties":{"items":{array of {type, data} objects}},"required":["items"]}
// with `ops` as the enumeration of `type`, described by `guide`.
inline boost::json::object envelope_schema(boost::json::array ops, std::string_view guide,
                                           std::string_view list_description) {
  namespace bj = boost::json;
  bj::object type_prop{{"type", "string"}, {"enum", std::move(ops)}, {"description", guide}};
  bj::object item{
      {"type", "object"},
      {"required", bj::array{"type", "data"}},
      {"properties",
       bj::object{{"type", std::move(type_prop)},
                  {"data", bj::object{{"type", "object"}, {"description", "与 type 对应"}}}}}};
  bj::object items{
      {"type", "array"}, {"description", list_description}, {"items", std::move(item)}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", std::move(items)}}},
                    {"required", bj::array{"items"}}};
}

// The items of `args`; unreadable arguments throw ToolArgsError "参数解析失败: …", then
// "正确格式: {example}", then "你发送的: {args}" (empty when it cannot be written).
template <class Item>
std::vector<Item> read_envelope(const boost::json::value& args, std::string_view example) {
  try {
    return parse_items<Item>(args);
  } catch (const ToolArgsError& e) {
    std::string sent;
    try {
      sent = util::json::dump(args);
    } catch (...) {
    }
    throw ToolArgsError(fmt::format("{}\n正确格式: {}\n你发送的: {}", e.what(), example, sent));
  }
}

}  // namespace nolva::agent::tools::file
