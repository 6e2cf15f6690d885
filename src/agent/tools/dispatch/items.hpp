#pragma once

// The item records of `dispatch_ops` (TaskItemOp: dispatch, history, cancel) and
// `agent_emit` (EmitItem), and their strict readers. A reader is a pure function of one
// JSON value: the record, or one error text ("missing field `event_type`", "invalid
// type: integer `1`, expected a string", …). Only shape and type are checked here.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "util/json_record.hpp"

namespace nolva::agent::tools::dispatch {

// Any JSON value, taken unchanged (null included).
struct AnyJson {
  static std::string expecting() { return "any value"; }
  static void read(const boost::json::value& v, boost::json::value& out, util::json::Reader&) {
    out = v;
  }
  static boost::json::value write(const boost::json::value& v, util::json::Writer&) { return v; }
};

struct DispatchData {
  std::string event_type;
  boost::json::value data;
  std::optional<std::string> category;
  std::optional<std::string> priority;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_dispatch_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> dedup_key;
  std::optional<int64_t> dedupe_window_ms;

  static constexpr std::string_view kRecordName = "DispatchData";
  static constexpr auto record_fields() {
    using namespace util::json;
    return std::tuple{field<&DispatchData::event_type>("event_type").required(),
                      field<&DispatchData::data, AnyJson>("data"),
                      field<&DispatchData::category>("category"),
                      field<&DispatchData::priority>("priority"),
                      field<&DispatchData::trace_id>("trace_id"),
                      field<&DispatchData::parent_dispatch_id>("parent_dispatch_id"),
                      field<&DispatchData::conversation_id>("conversation_id"),
                      field<&DispatchData::dedup_key>("dedup_key"),
                      field<&DispatchData::dedupe_window_ms>("dedupe_window_ms")};
  }
};

struct HistoryData {
  std::string trace_id;
  std::optional<uint64_t> limit;

  static constexpr std::string_view kRecordName = "HistoryData";
  static constexpr auto record_fields() {
    using namespace util::json;
    return std::tuple{field<&HistoryData::trace_id>("trace_id").required(),
                      field<&HistoryData::limit, Usize>("limit")};
  }
};

struct CancelData {
  std::string dispatch_id;
  std::optional<std::string> reason;

  static constexpr std::string_view kRecordName = "CancelData";
  static constexpr auto record_fields() {
    using namespace util::json;
    return std::tuple{field<&CancelData::dispatch_id>("dispatch_id").required(),
                      field<&CancelData::reason>("reason")};
  }
};

struct EmitItem {
  std::string event_type;
  boost::json::value payload;
  std::optional<std::string> trace_id;
  std::optional<std::string> dedup_key;
  std::optional<int64_t> dedupe_window_ms;

  static constexpr std::string_view kRecordName = "EmitItem";
  static constexpr auto record_fields() {
    using namespace util::json;
    return std::tuple{field<&EmitItem::event_type>("event_type").required(),
                      field<&EmitItem::payload, AnyJson>("payload"),
                      field<&EmitItem::trace_id>("trace_id"),
                      field<&EmitItem::dedup_key>("dedup_key"),
                      field<&EmitItem::dedupe_window_ms>("dedupe_window_ms")};
  }
};

using TaskItemOp = std::variant<DispatchData, HistoryData, CancelData>;

std::expected<TaskItemOp, std::string> read_task_item(const boost::json::value& v);
std::expected<EmitItem, std::string> read_emit_item(const boost::json::value& v);

}  // namespace nolva::agent::tools::dispatch
