#include "dispatch/fallback.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::dispatch {

namespace bj = boost::json;

namespace {

// The first `n` characters, nothing appended.
std::string first_chars(std::string_view text, std::size_t n) {
  if (util::char_count(text) <= n) return std::string(text);
  auto cut = util::truncate_chars(text, n);
  return cut.substr(0, cut.size() - std::string_view("\u2026").size());
}

}  // namespace

bool is_critical(const DispatchTask& task) {
  if (task.task_type != "system.notification") return false;
  const auto type = data_string(task, "type");
  if (!type) return false;
  for (std::string_view t : {"topup_refunded", "chain_run_failed", "invocation_failed",
                             "feedback_responded", "subscription_expired"}) {
    if (*type == t) return true;
  }
  return false;
}

std::optional<Notice> build_os_notification(const DispatchTask& task) {
  if (!is_critical(task)) return std::nullopt;
  Notice n;
  n.title = data_string(task, "title").value_or("通知");
  std::string body;
  for (std::string_view key : {"preview", "body", "type"}) {
    if (auto v = data_string(task, key)) {
      body = *v;
      break;
    }
  }
  n.body = first_chars(body, 140);
  return n;
}

std::optional<Notice> handle_critical_unsubscribed(const DispatchTask& task) {
  if (task.task_type == "message.escalated") {
    return Notice{"客户升级", "有客户消息触发了人工升级关键词，请及时关注"};
  }
  if (task.task_type == "review.negative") {
    double rating = 0;
    if (const auto* r = data_member(task, "rating"); r && r->is_number()) {
      rating = r->to_number<double>();
    }
    return Notice{"差评预警", "收到差评（评分 " + util::json::format_plain_decimal(rating) + "），请及时处理"};
  }
  if (task.task_type == "order.refund_requested") {
    return Notice{"退款申请", "订单 " + task.order_id.value_or("未知") + " 收到退款申请"};
  }
  return std::nullopt;
}

FallbackAction decide_fallback(const DispatchTask& task) {
  switch (task.category) {
    case DispatchCategory::Message: {
      auto content = data_string(task, "content");
      return {FallbackAction::Notify,
              {"新消息", content ? first_chars(*content, 100) : std::string("收到新消息")}};
    }
    case DispatchCategory::Order:
      return {FallbackAction::Notify,
              {"订单更新", "订单 " + task.order_id.value_or("未知") + " 状态变更"}};
    case DispatchCategory::Demand:
      return {FallbackAction::Unhandled, {}};
    case DispatchCategory::Review:
      return {FallbackAction::Notify, {"新评价", "收到新的评价，请查看"}};
    case DispatchCategory::System:
    case DispatchCategory::Timer:
      break;
  }
  return {FallbackAction::Discard, {}};
}

void UnhandledQueue::push(DispatchTask task, std::string reason, int64_t now_s) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back({std::move(task), std::move(reason), now_s + 86'400});
}

void UnhandledQueue::prune(int64_t now_s) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.expires_at_s <= now_s; });
}

std::size_t UnhandledQueue::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace nolva::dispatch
