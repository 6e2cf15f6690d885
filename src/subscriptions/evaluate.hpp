#pragma once

// Evaluation of a condition tree against a dispatched task. Every node yields a JSON
// value; any failure (a limit reached, a non-number in arithmetic, division by zero, a
// non-integer time) makes the whole condition false and is never reported.
//
// Thread-safety: evaluation reads the tree and the task only; any number may run at once.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "dispatch/types.hpp"
#include "subscriptions/condition.hpp"

namespace nolva::subscriptions::condition {

// Text operands above this many bytes make a text operator false.
inline constexpr std::size_t kMaxTextBytes = 4096;
// A pattern search that takes longer than this counts as no match.
inline constexpr std::int64_t kRegexBudgetMs = 50;

// The wall clock (epoch ms) that `now` and `time_delta_ms` read; tests pass their own.
using Clock = std::function<std::int64_t()>;

bool evaluate(const ConditionAst& tree, const dispatch::DispatchTask& task);
bool evaluate(const ConditionAst& tree, const dispatch::DispatchTask& task, const Clock& now);

// The value a dotted path addresses on the task, or null.
boost::json::value resolve_path(std::string_view path, const dispatch::DispatchTask& task);

bool value_truthy(const boost::json::value& v);

}  // namespace nolva::subscriptions::condition
