#pragma once

// The /api/schedules routes: every timed thing that can start work on its own, and
// control of the agent-side ones.
// - GET /api/schedules: the account's agent schedule rows;
// - GET /api/schedules/unified: agent schedules, task-plan schedules and pipeline
//   triggers in one shape, by next fire time;
// - GET /:source/:id/history, DELETE /:source/:id, POST /:source/:id/enabled and
//   POST /:source/:id/spec. Changes go to the account's scheduler, which answers once
//   it has applied them.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "api/router.hpp"
#include "schedule/store.hpp"
#include "util/json_record.hpp"

namespace nolva::api::schedules {

Router routes();

// (label, kind, detail) of a spec: "at epoch_ms=…", "once after 5s", "every 1m",
// "0 9 * * *(本地)".
struct SpecDescription {
  std::string label;
  std::string kind;
  boost::json::object detail;
};
SpecDescription describe_spec(const schedule::ScheduleSpec& spec);
// "59s", "1m", "23h", "1d": one unit, truncated toward zero.
std::string format_duration_ms(int64_t ms);

// A pipeline trigger as a schedule: (label, kind, next fire time), or none when the
// trigger is not listed.
struct TriggerProjection {
  std::string label;
  std::string kind;
  std::optional<int64_t> next_fire_at;
};
std::optional<TriggerProjection> project_trigger_spec(const boost::json::value& trigger, int64_t last_run_ms,
                                                      int64_t now_ms);

// The spec a control body asks for, or the text of the 400 answer.
struct SpecBody {
  std::optional<std::string> cron;
  std::optional<int64_t> every_ms;
  std::optional<int64_t> at_ms;
  std::optional<int64_t> after_ms;

  static constexpr std::string_view kRecordName = "SpecBody";
  static constexpr auto record_fields() {
    using namespace util::json;
    return std::tuple{field<&SpecBody::cron>("cron"), field<&SpecBody::every_ms>("every_ms"),
                      field<&SpecBody::at_ms>("at_ms"), field<&SpecBody::after_ms>("after_ms")};
  }
};
struct EnabledBody {
  bool enabled = false;

  static constexpr std::string_view kRecordName = "EnabledBody";
  static constexpr auto record_fields() {
    using namespace util::json;
    return std::tuple{field<&EnabledBody::enabled>("enabled").required()};
  }
};
std::expected<schedule::ScheduleSpec, std::string> parse_spec_body(const SpecBody& body, int64_t now_ms);

// Unified entries of `rows`, sorted by next fire time (stable).
// `sp`: where the entries are allocated (an arena for a one-off answer).
boost::json::array unified_entries(std::vector<schedule::AgentSchedule> rows, int64_t now_ms,
                                   boost::json::storage_ptr sp = {});

}  // namespace nolva::api::schedules
