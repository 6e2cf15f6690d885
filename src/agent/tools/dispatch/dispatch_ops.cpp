#include "agent/tools/dispatch/dispatch_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "dispatch/events.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::agent::tools::dispatch {

namespace bj = boost::json;
namespace dq = ::nolva::dispatch;
using Out = std::expected<bj::object, std::string>;

namespace {

constexpr std::string_view kBadInput =
    "invalid dispatch_ops input: missing or non-array `items`. Shape: "
    "{\"items\":[{\"type\":\"dispatch|history|cancel\",\"data\":{...}}]}.";
constexpr uint64_t kHistoryDefault = 100, kHistoryMax = 500;

std::string trimmed(std::string_view s) { return std::string(util::trim(s, util::Space::Unicode)); }

bj::value opt_text(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

std::optional<std::string> detail_text(const dq::events::DispatchEvent& e, std::string_view key) {
  if (!e.detail || !e.detail->is_object()) return std::nullopt;
  const auto* v = e.detail->get_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A listing of the event log on the blocking pool; the failure's text.
template <class List>
boost::asio::awaitable<std::expected<std::vector<dq::events::DispatchEvent>, std::string>>
read_events(db::DbPool pool, List list) {
  try {
    auto read = runtime::blocking([pool = std::move(pool), list = std::move(list)] {
      auto conn = pool.get();
      return list(*conn);
    });
    co_return co_await std::move(read);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

struct TaskGroup {
  std::string last_state;
  int64_t first_ts_ms = std::numeric_limits<int64_t>::max();
  int64_t last_ts_ms = std::numeric_limits<int64_t>::min();
  uint32_t event_count = 0;
  std::optional<std::string> task_type, lane, domain, causation_id, payload_hash, dispatcher;
  std::set<std::string> agents;
};

}  // namespace

dq::DispatchCategory pick_category(const std::optional<std::string>& override_,
                                   std::string_view type) {
  using C = dq::DispatchCategory;
  if (override_) {
    const auto o = trimmed(*override_);
    if (!o.empty()) {
      if (auto c = dq::parse_category(o)) return *c;
      logging::get("agent::tools::dispatch_ops")
          ->debug("dispatch_ops.dispatch: unknown category override '{}', falling back to inferred", o);
    }
  }
  if (type.starts_with("message.")) return C::Message;
  if (type.size() < 6) return C::System;
  if (type.starts_with("order.")) return C::Order;
  if (type.starts_with("demand.")) return C::Demand;
  if (type.starts_with("review.")) return C::Review;
  if (type.starts_with("timer.")) return C::Timer;
  return C::System;
}

std::string DispatchOps::description() const {
  return "动态 task 调度与回查：\n"
         "* dispatch — 由 agent 主动产 task → 进 GateChain → Router → condition 评估。event_type "
         "必须在 event_catalog 已注册（或位于 message./demand./order./review./nolvaai. "
         "内置前缀），否则被拒。默认开启 60 秒 dedup（同 agent 同 payload 不重复入队），可用 "
         "dedup_key + dedupe_window_ms 微调。trace_id + parent_dispatch_id 可选；传入则继承 trace 与 "
         "causation。返回 dispatch_id / payload_hash / dispatched 标志。\n"
         "* history — 列出 trace_id 内全部 task 的最新生命周期摘要 + payload_hash + 参与 agent，供 "
         "LLM 自查 dev↔test / agent↔agent 长链是否陷入死循环。调用方必须已经参与该 trace（任一 task 的 "
         "agent_id 或 dispatcher_agent_id 匹配），否则拒绝。\n"
         "* cancel — 取消调用方自己 dispatch 出去的 task。鉴权：任务在 dispatch_events 里必须有一条 "
         "state='dispatched' 的事件且其 dispatcher_agent_id 等于调用 agent，否则返回 "
         "not_dispatcher。平台 push（WS/Poll/Timer/System）产生的 task 没有 dispatched "
         "事件，无法通过本工具取消（UI 走 POST /api/queue/{id}/cancel）。返回 { cancelled, "
         "prev_state, interrupted_worker, not_found }。\n";
}

bj::value DispatchOps::parameters_schema() const {
  bj::object item{{"type", "object"},
                  {"required", bj::array{"type"}},
                  {"properties",
                   bj::object{{"type", bj::object{{"type", "string"},
                                                  {"enum", bj::array{"dispatch", "history", "cancel"}}}},
                              {"data", bj::object{{"type", "object"}}}}}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", bj::object{{"type", "array"}, {"items", std::move(item)}}}}},
                    {"required", bj::array{"items"}}};
}

std::expected<void, std::string> DispatchOps::validate_event_type(std::string_view type) const {
  if (has_builtin_prefix(type)) return {};
  std::expected<std::optional<CatalogEntry>, std::string> entry = std::optional<CatalogEntry>{};
  if (catalog_) entry = catalog_(type);
  if (!entry) return std::unexpected(entry.error());
  if (*entry) return {};
  return std::unexpected(fmt::format(
      "event_type '{}' is not registered in the event_catalog and is not a built-in business "
      "prefix ({}). Register it with event_catalog_ops.register first.",
      type, builtin_prefix_list()));
}

boost::asio::awaitable<Out> DispatchOps::handle_dispatch(DispatchData item, std::string agent_id,
                                                         std::optional<std::string> origin_conv,
                                                         std::optional<std::string> task_id) {
  const auto type = trimmed(item.event_type);
  if (type.empty()) co_return Out(std::unexpect, "dispatch.event_type must be non-empty");
  if (auto ok = validate_event_type(type); !ok) co_return Out(std::unexpect, ok.error());
  auto priority = dq::DispatchPriority::Next;
  if (item.priority == "now") priority = dq::DispatchPriority::Now;
  if (item.priority == "later") priority = dq::DispatchPriority::Later;
  const auto category = pick_category(item.category, type);
  const auto hash = compute_payload_hash(type, item.data);
  std::string key = hash;
  if (item.dedup_key) {
    if (auto k = trimmed(*item.dedup_key); !k.empty()) key = k;
  }
  const int64_t window = item.dedupe_window_ms.value_or(kDefaultDedupeWindowMs);
  const int64_t now = util::now_ms();
  const auto composed = compose_dedupe_key(agent_id, key);
  if (window > 0) {
    if (auto expires = dedupe_.check(composed, now)) {
      co_return bj::object{{"op", "dispatch"},         {"ok", true},
                           {"deduplicated", true},     {"dedup_key", key},
                           {"payload_hash", hash},     {"expires_at_ms", *expires},
                           {"reason", "dedup_window_active"}};
    }
  }
  auto task = dq::from_agent(agent_id, type, category, dq::AgentOriginKind::Dispatch);
  task.priority = priority;
  task.data = item.data;
  if (item.conversation_id && !item.conversation_id->empty()) task.with_conversation(*item.conversation_id);
  if (item.trace_id && !item.trace_id->empty()) task.trace_id = *item.trace_id;
  if (item.parent_dispatch_id && !item.parent_dispatch_id->empty()) {
    task.causation_id = *item.parent_dispatch_id;
  }
  if (origin_conv) task.origin_conversation_id = *origin_conv;
  if (task_id) task.task_id = *task_id;

  auto handle = handle_ ? handle_() : std::nullopt;
  if (!handle) {
    co_return Out(std::unexpect, "dispatch_ops not yet ready: DispatchSourceManager hasn't started");
  }
  if (handle->tracker) {
    auto tracker = handle->tracker;
    const bj::object detail{{"payload_hash", hash}, {"dedup_key", key}, {"dispatcher_agent_id", agent_id}};
    auto record = runtime::blocking(
        [tracker, task, agent_id, detail] { tracker->record(task, "dispatched", agent_id, detail); });
    co_await std::move(record);
  }
  logging::get("trace.events")
      ->info("dispatch_ops.dispatch built DispatchTask stage=task_dispatch_built agent_id={} "
             "dispatch_id={} task_type={} data_keys={}",
             agent_id, task.id, task.task_type,
             data_keys(task.data) ? fmt::format("{}", fmt::join(*data_keys(task.data), ",")) : "");
  logging::get("trace.events")->debug("dispatch_ops data_preview={}", data_preview(task.data));
  bj::object accepted{{"op", "dispatch"},
                      {"deduplicated", false},
                      {"dispatch_id", task.id},
                      {"trace_id", task.trace_id},
                      {"causation_id", opt_text(task.causation_id)},
                      {"event_type", type},
                      {"payload_hash", hash},
                      {"dedup_key", key}};
  auto send = send_within(handle->sender, std::move(task), kSendWait);
  auto sent = co_await std::move(send);
  if (!sent) {
    co_return Out(std::unexpect, sent.error() == SendFailure::Timeout
                                     ? fmt::format("timed out after {}ms enqueueing task into router",
                                                   kSendWait.count())
                                     : std::string("failed to enqueue task: channel closed"));
  }
  if (window > 0) dedupe_.record(composed, now + window);
  co_return accepted;
}

boost::asio::awaitable<Out> DispatchOps::history(HistoryData item, std::string caller) {
  const auto trace = trimmed(item.trace_id);
  if (trace.empty()) co_return Out(std::unexpect, "history.trace_id must be non-empty");
  uint64_t limit = std::min(item.limit.value_or(kHistoryDefault), kHistoryMax);
  if (limit == 0) limit = 1;
  auto read = read_events(queue_, [trace](db::Connection& c) { return dq::events::list_by_trace(c, trace); });
  auto loaded = co_await std::move(read);
  if (!loaded) co_return Out(std::unexpect, loaded.error());
  const auto& events = *loaded;
  if (events.empty()) {
    co_return bj::object{{"op", "history"}, {"trace_id", trace}, {"tasks", bj::array()}, {"total_events", 0}};
  }
  const bool took_part = std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.agent_id == caller ||
           (e.state == "dispatched" && detail_text(e, "dispatcher_agent_id") == caller);
  });
  if (!took_part) {
    co_return Out(std::unexpect,
                  fmt::format("agent '{}' did not participate in trace '{}'; history is restricted "
                              "to participants",
                              caller, trace));
  }
  std::map<std::string, TaskGroup> groups;
  std::vector<std::string> order;
  for (const auto& e : events) {
    auto [it, fresh] = groups.try_emplace(e.dispatch_id);
    if (fresh) order.push_back(e.dispatch_id);
    auto& g = it->second;
    g.last_state = e.state;
    g.first_ts_ms = std::min(g.first_ts_ms, e.ts_ms);
    g.last_ts_ms = std::max(g.last_ts_ms, e.ts_ms);
    ++g.event_count;
    if (e.task_kind) g.task_type = e.task_kind;
    if (e.lane) g.lane = e.lane;
    if (e.domain) g.domain = e.domain;
    if (e.causation_id) g.causation_id = e.causation_id;
    if (e.agent_id) g.agents.insert(*e.agent_id);
    if (e.state == "dispatched" && e.detail) {
      if (auto h = detail_text(e, "payload_hash")) g.payload_hash = h;
      if (auto d = detail_text(e, "dispatcher_agent_id")) g.dispatcher = d;
    }
  }
  if (order.size() > limit) order.resize(limit);
  std::vector<std::pair<int64_t, bj::object>> entries;
  for (const auto& id : order) {
    const auto& g = groups.at(id);
    bj::array agents;
    for (const auto& a : g.agents) agents.emplace_back(a);
    entries.emplace_back(g.first_ts_ms,
                         bj::object{{"dispatch_id", id},
                                    {"task_type", opt_text(g.task_type)},
                                    {"lane", opt_text(g.lane)},
                                    {"domain", opt_text(g.domain)},
                                    {"causation_id", opt_text(g.causation_id)},
                                    {"first_ts_ms", g.first_ts_ms},
                                    {"last_ts_ms", g.last_ts_ms},
                                    {"last_state", g.last_state},
                                    {"event_count", g.event_count},
                                    {"payload_hash", opt_text(g.payload_hash)},
                                    {"dispatcher_agent_id", opt_text(g.dispatcher)},
                                    {"agents", std::move(agents)}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::array tasks;
  for (auto& [ts, entry] : entries) tasks.push_back(std::move(entry));
  co_return bj::object{{"op", "history"},
                       {"trace_id", trace},
                       {"total_events", events.size()},
                       {"tasks", std::move(tasks)}};
}

boost::asio::awaitable<Out> DispatchOps::cancel(CancelData item, std::string caller) {
  const auto id = trimmed(item.dispatch_id);
  if (id.empty()) co_return Out(std::unexpect, "cancel.dispatch_id must be non-empty");
  auto service = cancel_ ? cancel_() : nullptr;
  if (!service) {
    co_return Out(std::unexpect,
                  "dispatch_ops.cancel not yet ready: persistent task queue hasn't started");
  }
  auto read = read_events(queue_, [id](db::Connection& c) { return dq::events::list_by_task(c, id); });
  auto loaded = co_await std::move(read);
  if (!loaded) co_return Out(std::unexpect, loaded.error());
  const auto& events = *loaded;
  std::optional<std::string> dispatcher;
  for (const auto& e : events) {
    if (e.state == "dispatched") {
      dispatcher = detail_text(e, "dispatcher_agent_id");
      break;
    }
  }
  auto refused = [&](std::string reason) {
    return bj::object{{"op", "cancel"},          {"ok", false},          {"cancelled", false},
                      {"error", "not_dispatcher"}, {"reason", std::move(reason)}, {"dispatch_id", id}};
  };
  if (!dispatcher) {
    co_return refused(
        "task has no `dispatched` event; only agent-dispatched tasks can be cancelled via this tool");
  }
  if (*dispatcher != caller) {
    co_return refused(fmt::format("task was dispatched by '{}', caller is '{}'", *dispatcher, caller));
  }
  dq::CancelResult effect;
  try {
    auto run = runtime::blocking([service, id, actor = "agent:" + caller, reason = item.reason] {
      return service->cancel(id, actor, reason);
    });
    effect = co_await std::move(run);
  } catch (const std::exception& e) {
    co_return Out(std::unexpect, e.what());
  }
  co_return bj::object{{"op", "cancel"},
                       {"dispatch_id", id},
                       {"cancelled", effect.cancelled},
                       {"interrupted_worker", effect.interrupted_worker},
                       {"prev_state", opt_text(effect.prev_state)},
                       {"not_found", effect.not_found}};
}

boost::asio::awaitable<ToolResult> DispatchOps::execute(bj::value args, const AgentContext& ctx) {
  const bj::value* items = args.is_object() ? args.get_object().if_contains("items") : nullptr;
  if (items == nullptr || !items->is_array()) throw ToolArgsError(std::string(kBadInput));
  const auto caller = caller_agent_id(ctx);
  if (caller.empty()) throw ToolArgsError("dispatch_ops requires a non-empty agent_id in context");
  const auto origin_conv = meta_nonempty(ctx, "origin_conversation_id");
  const auto task_id = meta_nonempty(ctx, "task_id");
  bj::array results;
  std::size_t failed = 0;
  const auto& list = items->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string echo;
    if (list[i].is_object()) {
      if (const auto* t = list[i].get_object().if_contains("type"); t && t->is_string()) {
        echo = std::string(t->get_string());
      }
    }
    auto fail = [&](std::string error) {
      ++failed;
      results.push_back(bj::object{{"index", i}, {"op", echo}, {"ok", false}, {"error", std::move(error)}});
    };
    auto op = read_task_item(list[i]);
    if (!op) {
      fail(fmt::format("items[{}] parse failed: {}. You sent: {}", i, op.error(), util::json::dump(list[i])));
      continue;
    }
    Out outcome;
    if (auto* d = std::get_if<DispatchData>(&*op)) {
      auto run = handle_dispatch(std::move(*d), caller, origin_conv, task_id);
      outcome = co_await std::move(run);
    } else if (auto* h = std::get_if<HistoryData>(&*op)) {
      auto run = history(std::move(*h), caller);
      outcome = co_await std::move(run);
    } else {
      auto run = cancel(std::move(std::get<CancelData>(*op)), caller);
      outcome = co_await std::move(run);
    }
    if (!outcome) {
      fail(outcome.error());
      continue;
    }
    (*outcome)["index"] = i;
    if (!outcome->contains("ok")) outcome->emplace("ok", true);
    const auto* ok = outcome->if_contains("ok");
    if (ok && ok->is_bool() && !ok->get_bool()) ++failed;
    results.push_back(std::move(*outcome));
  }
  const std::size_t n = results.size();
  std::string summary =
      failed == 0 ? fmt::format("dispatch_ops applied {} item(s)", n)
      : failed < n
          ? fmt::format("dispatch_ops applied {}/{} item(s); {} failed — inspect results[] for "
                        "per-item ok/error",
                        n - failed, n, failed)
          : fmt::format("dispatch_ops failed all {} item(s) — see results[].error", n);
  co_return ToolResult::success_with_data(std::move(summary),
                                          bj::object{{"results", std::move(results)}});
}

}  // namespace nolva::agent::tools::dispatch
