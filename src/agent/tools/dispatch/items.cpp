#include "agent/tools/dispatch/items.hpp"

#include <fmt/format.h>

#include <array>

namespace nolva::agent::tools::dispatch {

namespace {

namespace bj = boost::json;
namespace uj = util::json;

constexpr std::array<std::string_view, 3> kOps{"dispatch", "history", "cancel"};
constexpr std::string_view kEnum = "adjacently tagged enum TaskItemOp";
constexpr std::size_t kFieldCounts[] = {9, 2, 2};

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::size_t op_named(std::string_view name, uj::Reader& r) {
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    if (kOps[i] == name) return i;
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of `dispatch`, `history`, `cancel`", name));
}

// The operation name under `type`: a string, or a map whose single key names it with null.
std::size_t read_op(const bj::value& v, uj::Reader& r) {
  if (v.is_string()) return op_named(v.get_string(), r);
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.size() != 1) r.fail_value(v, "map with a single key");
    const auto& kv = *obj.begin();
    const auto op = op_named(kv.key(), r);
    if (!kv.value().is_null()) r.fail_type(kv.value(), "unit");
    return op;
  }
  r.fail_type(v, "string or map");
}

TaskItemOp read_record_of(std::size_t op, const bj::value& v, uj::Reader& r) {
  switch (op) {
    case 0: {
      DispatchData d;
      uj::read_record(v, d, r);
      return d;
    }
    case 1: {
      HistoryData h;
      uj::read_record(v, h, r);
      return h;
    }
    default: {
      CancelData c;
      uj::read_record(v, c, r);
      return c;
    }
  }
}

TaskItemOp read_item(const bj::value& v, uj::Reader& r) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    const bj::value* type = nullptr;
    const bj::value* data = nullptr;
    bool data_first = false;
    for (const auto& kv : obj) {
      if (kv.key() == "type") {
        type = &kv.value();
      } else if (kv.key() == "data") {
        data = &kv.value();
        data_first = type == nullptr;
      }
    }
    if (type == nullptr) r.fail("missing field `type`");
    const auto op = read_op(*type, r);
    if (data == nullptr) r.fail("missing field `data`");
    if (data_first && data->is_array() && data->get_array().size() > kFieldCounts[op]) {
      r.fail(fmt::format("invalid length {}, expected {} elements in sequence",
                         data->get_array().size(), kFieldCounts[op]));
    }
    return read_record_of(op, *data, r);
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) r.fail(invalid_length(0, kEnum));
    if (!arr[0].is_string()) r.fail_type(arr[0], "variant identifier");
    const auto op = op_named(arr[0].get_string(), r);
    if (arr.size() == 1) r.fail(invalid_length(1, kEnum));
    auto item = read_record_of(op, arr[1], r);
    if (arr.size() > 2) r.fail(invalid_length(arr.size(), "fewer elements in array"));
    return item;
  }
  r.fail_type(v, kEnum);
}

template <class T, class F>
std::expected<T, std::string> reading(F&& f) {
  uj::Reader r(uj::Form::Json);
  try {
    return f(r);
  } catch (uj::ReadFailure& e) {
    return std::unexpected(std::move(e.error.message));
  }
}

}  // namespace

std::expected<TaskItemOp, std::string> read_task_item(const bj::value& v) {
  return reading<TaskItemOp>([&](uj::Reader& r) { return read_item(v, r); });
}

std::expected<EmitItem, std::string> read_emit_item(const bj::value& v) {
  return reading<EmitItem>([&](uj::Reader& r) {
    EmitItem item;
    uj::read_record(v, item, r);
    return item;
  });
}

}  // namespace nolva::agent::tools::dispatch
