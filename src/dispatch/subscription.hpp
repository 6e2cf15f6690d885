#pragma once

// What an agent wants to receive: DispatchSubscription and its DispatchFilter, with the
// two pure tests the router applies (task-type patterns and the data filter).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/types.hpp"

namespace nolva::dispatch {

enum class RoutingStrategy : uint8_t { Broadcast, AffinityFirst, Exclusive, RoundRobin };
std::string_view json_text(RoutingStrategy s);
std::optional<RoutingStrategy> parse_strategy(std::string_view text);
// affinity_first 3, exclusive 2, round_robin 1, broadcast 0.
int strategy_rank(RoutingStrategy s);

struct DispatchFilter {
  std::optional<std::vector<std::string>> conversation_ids;
  std::optional<std::vector<std::string>> sender_types;
  std::optional<std::vector<std::string>> keywords;
  std::optional<double> min_rating;
  std::optional<double> max_rating;
  std::optional<bool> exclude_human_active;

  // Whether the task passes every condition that is set (reads conversation_id and data).
  bool matches(const DispatchTask& task) const;
};

struct DispatchSubscription {
  std::vector<std::string> task_types;
  std::optional<DispatchFilter> filter;
  std::optional<uint64_t> debounce_ms;
  std::optional<uint64_t> cooldown_ms;
  std::optional<uint64_t> max_concurrent;
  RoutingStrategy routing_strategy = RoutingStrategy::Broadcast;
  // Empty: the business lane only.
  std::vector<DispatchLane> lanes;
  // Empty: every domain.
  std::vector<std::string> domains;
  // A condition tree. Until the condition language is available a subscription that
  // carries one matches nothing (fails closed).
  std::optional<boost::json::value> condition_ast;
  std::optional<DispatchPriority> priority_override;

  // Exact type, "*", or a pattern (trailing ".*" removed) followed by "." as a prefix.
  bool matches_type(std::string_view task_type) const;
};

}  // namespace nolva::dispatch
