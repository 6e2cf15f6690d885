#include "dispatch/subscription.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace nolva::dispatch {

namespace {
constexpr std::array<std::string_view, 4> kStrategy{"broadcast", "affinity_first", "exclusive",
                                                    "round_robin"};

// Case folding of ASCII letters; other characters compare as they are.
std::string fold(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

std::string_view json_text(RoutingStrategy s) { return kStrategy[static_cast<int>(s)]; }

std::optional<RoutingStrategy> parse_strategy(std::string_view text) {
  for (std::size_t i = 0; i < kStrategy.size(); ++i) {
    if (kStrategy[i] == text) return static_cast<RoutingStrategy>(i);
  }
  return std::nullopt;
}

int strategy_rank(RoutingStrategy s) {
  switch (s) {
    case RoutingStrategy::AffinityFirst:
      return 3;
    case RoutingStrategy::Exclusive:
      return 2;
    case RoutingStrategy::RoundRobin:
      return 1;
    case RoutingStrategy::Broadcast:
      break;
  }
  return 0;
}

bool DispatchSubscription::matches_type(std::string_view task_type) const {
  for (const auto& pattern : task_types) {
    if (pattern == task_type || pattern == "*") return true;
    std::string_view base = pattern;
    while (base.size() >= 2 && base.substr(base.size() - 2) == ".*") {
      base.remove_suffix(2);
    }
    if (task_type.size() > base.size() && task_type.starts_with(base) &&
        task_type[base.size()] == '.') {
      return true;
    }
  }
  return false;
}

bool DispatchFilter::matches(const DispatchTask& task) const {
  if (conversation_ids && task.conversation_id &&
      !contains(*conversation_ids, *task.conversation_id)) {
    return false;
  }
  if (sender_types) {
    if (const auto* v = data_member(task, "sender_type"); v && v->is_string()) {
      if (!contains(*sender_types, v->get_string())) return false;
    }
  }
  if (keywords) {
    if (const auto* v = data_member(task, "content"); v && v->is_string()) {
      const auto content = fold(v->get_string());
      const bool hit = std::any_of(keywords->begin(), keywords->end(), [&](const std::string& k) {
        return content.find(fold(k)) != std::string::npos;
      });
      if (!hit) return false;
    }
  }
  if (min_rating || max_rating) {
    if (const auto* v = data_member(task, "rating"); v && v->is_number()) {
      const double rating = v->to_number<double>();
      if (min_rating && *min_rating > rating) return false;
      if (max_rating && rating > *max_rating) return false;
    }
  }
  if (exclude_human_active && *exclude_human_active) {
    if (const auto* v = data_member(task, "human_active"); v && v->is_bool()) {
      if (v->get_bool()) return false;
    }
  }
  return true;
}

}  // namespace nolva::dispatch
