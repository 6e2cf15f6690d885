#include "dispatch/gates.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "db/conversations.hpp"
#include "util/json.hpp"

namespace nolva::dispatch {

namespace bj = boost::json;

namespace {

bool auto_reply_enabled(const db::DbPool& business) {
  try {
    auto conn = business.get();
    auto value = conn->query_scalar<std::string>(
        "SELECT value FROM config WHERE key = 'auto_reply_config'");
    if (!value) return false;
    auto doc = util::json::parse(*value);
    if (!doc || !doc->value.is_object()) return false;
    const auto* enabled = doc->value.get_object().if_contains("enabled");
    return enabled && enabled->is_bool() && enabled->get_bool();
  } catch (const std::exception&) {
    return false;
  }
}

DispatchTask follow_up(const DispatchTask& parent, std::string type, DispatchCategory category) {
  auto t = derived_from(parent, std::move(type), category, DispatchSource::Internal);
  t.data = parent.data;
  t.conversation_id = parent.conversation_id;
  return t;
}

}  // namespace

bool AutoReplyGate::matches(const DispatchTask& task) const {
  return task.lane == DispatchLane::Business && task.task_type.starts_with("message.") &&
         task.source != DispatchSource::Internal;
}

GateDecision AutoReplyGate::evaluate(const DispatchTask& task) {
  if (!auto_reply_enabled(business_)) return {GateDecision::DeliverToInbox, {}};
  const bj::value* conv = data_member(task, "conversationId");
  if (!conv) conv = data_member(task, "conversation_id");
  if (!conv || !conv->is_string() || conv->get_string().empty()) return {};
  try {
    if (!db::conversations::get_auto_reply(business_, conv->get_string())) {
      return {GateDecision::DeliverToInbox, {}};
    }
  } catch (const std::exception&) {
  }
  return {};
}

std::vector<DispatchTask> derive_tasks(const DispatchTask& task) {
  static constexpr std::string_view kKeywords[] = {"投诉", "退款", "差评", "曝光",
                                                   "工商", "举报", "complaint", "refund"};
  if (task.task_type == "message.reply_needed") {
    const auto* content = data_member(task, "content");
    if (!content || !content->is_string()) return {};
    // ASCII letters are folded; the Chinese keywords have no case.
    std::string text(content->get_string());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto k : kKeywords) {
      if (text.find(k) != std::string::npos) {
        return {follow_up(task, "message.escalated", DispatchCategory::Message)};
      }
    }
    return {};
  }
  if (task.task_type == "review.received") {
    const auto* rating = data_member(task, "rating");
    if (!rating || !rating->is_number()) return {};
    const double r = rating->to_number<double>();
    if (std::isnan(r) || r > 2.0) return {};
    return {follow_up(task, "review.negative", DispatchCategory::Review)};
  }
  return {};
}

}  // namespace nolva::dispatch
