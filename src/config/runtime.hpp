#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "util/json_record.hpp"

// Limits of the JS pipeline runtime and of the task workspace file store. The
// readers keep any value of the right type; consumers apply their own ranges.
namespace nolva::config {

struct JsRuntimeConfig {
  std::uint64_t effect_max_concurrency = 12;  // used when within 1..=64, else 12
  std::uint64_t heap_limit_mb = 256;          // used when within 64..=2048, else 256

  bool operator==(const JsRuntimeConfig&) const = default;
  static constexpr std::string_view kRecordName = "JsRuntimeConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using util::json::Usize;
    return std::tuple{
        field<&JsRuntimeConfig::effect_max_concurrency, Usize>("effect_max_concurrency"),
        field<&JsRuntimeConfig::heap_limit_mb, Usize>("heap_limit_mb")};
  }
};

struct TaskFilesConfig {
  std::uint64_t max_task_mb = 512;  // 0: no per-task budget
  double max_total_gb = 5.0;        // 0 or less: no total budget
  std::uint32_t retention_days_archived = 30;
  std::uint32_t retention_days_abandoned = 7;
  std::uint32_t cleanup_interval_hours = 24;  // 0 counts as 1
  std::uint32_t keep_versions_per_key = 3;    // 0: every version stays

  bool operator==(const TaskFilesConfig&) const = default;
  static constexpr std::string_view kRecordName = "TaskFilesConfig";
  static constexpr auto record_fields() {
    using util::json::field;
    using T = TaskFilesConfig;
    return std::tuple{field<&T::max_task_mb>("max_task_mb").also_read_as("max_ws_mb"),
                      field<&T::max_total_gb>("max_total_gb"),
                      field<&T::retention_days_archived>("retention_days_archived"),
                      field<&T::retention_days_abandoned>("retention_days_abandoned"),
                      field<&T::cleanup_interval_hours>("cleanup_interval_hours"),
                      field<&T::keep_versions_per_key>("keep_versions_per_key")};
  }
};

}  // namespace nolva::config
