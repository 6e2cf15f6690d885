#pragma once

// The items envelope shared by nearly every tool: {"items": [{"type": op, "data": {…}},
// …]}, carried out in array order. Members other than `items` are ignored.

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <string_view>
#include <vector>

#include "agent/tools/tool.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools {

// A tool's input record: one required `items` member whose elements the tool's own
// item reader (a Codec) reads, with its own messages for a malformed item.
template <class Item>
struct ItemsInput {
  std::vector<Item> items;

  static constexpr std::string_view kRecordName = "ItemsInput";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ItemsInput::items>("items").required()};
  }
};

// The prefix of the failure of unreadable arguments.
inline constexpr std::string_view kArgsParseFailed = "参数解析失败: {}";

// Reads the envelope with the strict reader ("missing field `items`", "duplicate field
// `items`" when `dups` records the repeat). Throws ToolArgsError "参数解析失败: {reader
// message}", which the tool boundary turns into a failed result.
template <class Item>
std::vector<Item> parse_items(const boost::json::value& args,
                              const util::json::DuplicateKeys* dups = nullptr) {
  auto input = util::json::read<ItemsInput<Item>>(args, util::json::Form::Json, dups);
  if (!input)
    throw ToolArgsError(fmt::format(fmt::runtime(kArgsParseFailed), input.error().text()));
  return std::move(input->items);
}

}  // namespace nolva::agent::tools
