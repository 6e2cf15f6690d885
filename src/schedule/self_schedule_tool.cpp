#include "schedule/self_schedule_tool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "runtime/blocking.hpp"
#include "schedule/cron.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::schedule {

namespace bj = boost::json;
using agent::tools::ToolResult;

namespace {

constexpr const char* kDescriptionLines[] = {
    "Agent self-timer：在未来某时点（或按 cron 周期）给自己/某 agent/某会话派一个 agent.* 任务。",
    "",
    "⚠️ **不用于浏览器自动化定时抓取**。如果你的目标是\"每 N 分钟跑一次 scrape_urls / 抓某站\"，**必须**用 `js_pipeline_ops.compose` 写 JS 管线(浏览器步骤走 browser.flow)并配 `trigger:{type:\"interval\",ms:<N*60*1000>}`——发布后由管线调度器按周期自动跑，零 LLM 成本。",
    "self_schedule 每次唤醒会拉起整个 agent 走 LLM，5 分钟跑一次 = 每天288 次 LLM 调用，成本和延迟都不接受。",
    "本工具只用于：1) 给 agent 自己排一次性提醒（\"30 分钟后再看一眼\"）；2) 一次性跨 session 的工作记忆 wakeup；3) cron/interval 调度的纯 agent 任务（非浏览器抓取）；4) **到点在会话里自动跑一轮**（见 agent.chat_turn）。",
    "",
    "register: data={kind:\"agent.<id>\",when:{...},payload:{...},max_runs?:<n>}",
    "when 四选一（不能同时给）：",
    "• {at_ms:<unix_ms>}     一次性，绝对时间",
    "• {after_ms:<delta_ms>} 一次性，相对延迟",
    "• {every_ms:<ms>}       周期性，固定间隔（≥60000）；可加 start_after_ms:<ms> 首跑延迟",
    "例：{every_ms:1800000, start_after_ms:600000} = 10 分钟后首跑、之后每 30 分钟",
    "• {cron:\"<expr>\"}       周期性，5 段 Unix cron（**本地时区**）",
    "例：\"0 9 * * 1-5\" = 工作日每天 09:00（本地）",
    "max_runs：累计触发 n 次后自动收尾停止（「跑满 10 轮结束」= max_runs:10）；不传=无上限。",
    "⭐ **kind:\"agent.chat_turn\"** = 到点在指定会话里自动注入一条消息并跑一轮 agent",
    "（提醒/定期检查/多轮采集汇总都用它）：",
    "data={kind:\"agent.chat_turn\",when:{...},target:{kind:\"conversation\"},",
    "payload:{message:\"<到点要执行的指令，写给未来的你>\"},max_runs?:<n>}",
    "target.kind=\"conversation\" 不写 value 时默认当前会话。message 要自包含",
    "（未来那轮看不到你现在的思考，只看得到会话历史+这条指令）。",
    "cancel:   data={schedule_id:\"<id from register>\"}",
    "list:     无 data 字段（unit variant，写 {type:\"list\"} 就行）",
    "⚠️ cron 按**本机时区**解析：写「每天 9 点」就直接 \"0 9 * * *\"，不用换算 UTC 偏移。",
};

// An item that failed: its message becomes the row's error.
struct ItemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const bj::object* as_object(const bj::value* v) { return v && v->is_object() ? &v->as_object() : nullptr; }

// A signed 64-bit integer member; none when absent or null; a read error otherwise.
std::optional<int64_t> int_member(const bj::object& o, std::string_view key, std::string_view path) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_uint64());
  throw std::invalid_argument(fmt::format("{}.{}: invalid type: {}, expected i64", path, key, util::json::dump(*v)));
}

std::optional<std::string> text_member(const bj::object& o, std::string_view key, std::string_view path) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::invalid_argument(fmt::format("{}.{}: invalid type: {}, expected a string", path, key, util::json::dump(*v)));
  return std::string(v->as_string());
}

std::size_t count_fields(std::string_view s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// The refusal of a malformed item before it is read, or none.
std::optional<std::string> precheck(const bj::value& element, std::size_t i) {
  const auto* o = as_object(&element);
  const bj::value* type = o ? o->if_contains("type") : nullptr;
  if (!type || !type->is_string() || type->as_string().empty())
    return fmt::format("items[{}] missing `type`. Valid: \"register\" | \"cancel\" | \"list\".", i);
  const std::string_view t = type->as_string();
  if (t == "list") {
    if (o->contains("data"))
      return fmt::format(
          "items[{}] (list op): drop the `data` field. `list` is a unit variant — pass just "
          "{{\"type\":\"list\"}} (no data key).",
          i);
    return std::nullopt;
  }
  if (t == "cancel") {
    const auto* data = as_object(o->if_contains("data"));
    if (!data || !data->contains("schedule_id"))
      return fmt::format(
          "items[{}] (cancel): missing `data.schedule_id` (the id returned from a previous "
          "`register` call). Use `list` first to find the id.",
          i);
    return std::nullopt;
  }
  if (t != "register") return fmt::format("items[{}] unknown op `{}`. Valid: register | cancel | list.", i, t);
  const auto* data_v = o->if_contains("data");
  if (!data_v)
    return fmt::format(
        "items[{}] (register): missing `data`. Required shape: "
        "{{type:\"register\",data:{{kind:\"agent.<your_id>\",when:{{at_ms:<unix_ms>}} OR "
        "{{after_ms:<delta_ms>}} OR {{cron:\"<expr>\"}},payload:{{...}}}}}}.",
        i);
  const auto* data = as_object(data_v);
  const bj::value* when_v = data ? data->if_contains("when") : nullptr;
  if (!when_v)
    return fmt::format(
        "items[{}] (register): missing `when` field in data. Add when:{{at_ms:<...>}} | "
        "when:{{after_ms:<...>}} | when:{{cron:\"<expr>\"}}.",
        i);
  const auto* when = as_object(when_v);
  std::size_t n = 0;
  std::vector<std::string> keys;
  if (when) {
    for (std::string_view k : {"at_ms", "after_ms", "cron", "every_ms"}) n += when->contains(k) ? 1 : 0;
    for (const auto& kv : *when) keys.emplace_back(kv.key());
    if (when->contains("schedule") && !when->contains("cron"))
      return fmt::format(
          "items[{}] (register): `when.schedule` is not a valid key — use "
          "`when.cron:\"<5-field-unix-cron-local>\"` / `when.every_ms` for periodic, or "
          "`when.at_ms` / `when.after_ms` for one-shot.",
          i);
  }
  if (n == 0)
    return fmt::format(
        "items[{}] (register): `when` must contain exactly one of `at_ms` (unix epoch ms), "
        "`after_ms` (relative delay ms), `cron` (5-field Unix cron, local time), or `every_ms` "
        "(fixed interval ms, optional `start_after_ms` first-fire delay). Got keys: [{}].",
        i, when ? fmt::format("{}", fmt::join(keys, ", ")) : std::string("(not an object)"));
  if (n >= 2)
    return fmt::format(
        "items[{}] (register): `when` must specify exactly ONE of at_ms / after_ms / cron / "
        "every_ms — got {}. Pick the one that matches intent (cron/every_ms = recurring, at_ms = "
        "absolute one-shot, after_ms = delay one-shot).",
        i, n);
  if (when->contains("start_after_ms") && !when->contains("every_ms"))
    return fmt::format(
        "items[{}] (register): `when.start_after_ms` only pairs with `when.every_ms` (first-fire "
        "delay + interval).",
        i);
  if (const auto* cron = when->if_contains("cron")) {
    const std::string text = cron->is_string() ? std::string(cron->as_string()) : std::string();
    const auto fields = count_fields(text);
    if (fields < 5 || fields > 7)
      return fmt::format(
          "items[{}] (register): cron `{}` has {} fields — expected 5 (Unix: min hour dom month "
          "dow), 6 (with seconds prefix), or 7 (with year suffix). Examples: `0 9 * * 1-5` "
          "(weekday 9:00) | `*/30 * * * *` (every 30min) | `0 0 1 * *` (1st of month 0:00).",
          i, text, fields);
  }
  if (const auto* kind = data->if_contains("kind"); kind && kind->is_string() &&
                                                    !kind->as_string().starts_with("agent."))
    return fmt::format(
        "items[{}] (register): `kind` = `{}` must start with `agent.` (self_schedule only "
        "schedules self-loops; for non-agent tasks use a business task source).",
        i, std::string_view(kind->as_string()));
  return std::nullopt;
}

struct Call {
  const SchedulerHandle& handle;
  const agent::tools::AgentContext& ctx;
  std::string owner;
};

boost::asio::awaitable<bj::object> exec_register(const Call& call, const bj::object& data) {
  const int64_t now = util::now_ms();
  const auto kind = text_member(data, "kind", "data");
  if (!kind) throw std::invalid_argument("data: missing field `kind`");
  const auto* when = as_object(data.if_contains("when"));
  if (!when) throw std::invalid_argument("data.when: invalid type, expected struct WhenSpec");
  const auto at_ms = int_member(*when, "at_ms", "data.when");
  const auto after_ms = int_member(*when, "after_ms", "data.when");
  const auto every_ms = int_member(*when, "every_ms", "data.when");
  const auto start_after = int_member(*when, "start_after_ms", "data.when");
  const auto cron = text_member(*when, "cron", "data.when");
  const auto dedup_key = text_member(data, "dedup_key", "data");
  const auto priority_text = text_member(data, "priority", "data");
  const auto max_runs = int_member(data, "max_runs", "data");
  const auto* target = as_object(data.if_contains("target"));
  std::optional<std::string> target_kind, target_value;
  if (target) {
    target_kind = text_member(*target, "kind", "data.target");
    if (!target_kind) throw std::invalid_argument("data.target: missing field `kind`");
    target_value = text_member(*target, "value", "data.target");
  }
  bj::value payload = data.contains("payload") ? data.at("payload") : bj::value(nullptr);
  // Every value was read; from here on failures are the item's own.
  const int m = (at_ms ? 1 : 0) + (after_ms ? 1 : 0) + (every_ms ? 1 : 0) + (cron ? 1 : 0);
  if (m != 1)
    throw ItemError(fmt::format("when must specify exactly one of at_ms / after_ms / cron / every_ms (got {})", m));
  if (max_runs && *max_runs < 1) throw ItemError(fmt::format("max_runs={} 必须 > 0(不传 = 无上限)", *max_runs));
  ScheduleSpec spec;
  int64_t next = 0;
  if (at_ms) {
    spec = SpecOnce{*at_ms};
    next = *at_ms;
  } else if (after_ms) {
    spec = SpecDelay{*after_ms};
    next = saturating_add(now, *after_ms);
  } else if (every_ms) {
    if (*every_ms < kMinRecurringGapMs)
      throw ItemError(fmt::format("every_ms={} 太小(下限 60000=1min);是不是把秒当成 ms 了?", *every_ms));
    if (start_after) {
      if (*start_after < 1) throw ItemError(fmt::format("start_after_ms={} 必须 > 0", *start_after));
      const int64_t start_at = saturating_add(now, *start_after);
      spec = SpecInterval{*every_ms, start_at};
      next = start_at;
    } else {
      spec = SpecInterval{*every_ms, std::nullopt};
      next = saturating_add(now, *every_ms);
    }
  } else {
    if (auto err = validate_cron_expr(*cron)) {
      throw ItemError(fmt::format(
          "invalid cron expression `{}`: {}. Use 5-field Unix form (`min hour dom month dow`, e.g. "
          "`0 9 * * 1-5` = weekday 09:00 local) or 6-field with leading seconds. Times are in local "
          "timezone.",
          *cron, *err));
    }
    if (cron_fires_too_often(*cron, now))
      throw ItemError(fmt::format(
          "cron `{}` 触发太频繁:相邻两次触发间隔不足 60 秒(下限与 every_ms 相同,60000=1min)", *cron));
    spec = SpecCron{*cron};
    next = cron_next_after_local(*cron, now).value_or(now);
  }
  ScheduleTarget tgt = TargetSelf{};
  if (target_kind && !target_kind->empty() && *target_kind != "self" && *target_kind != "self_agent") {
    if (*target_kind == "agent") {
      tgt = TargetAgent{target_value.value_or("")};
    } else if (*target_kind == "conversation") {
      std::string conv;
      if (target_value && target_value->find_first_not_of(" \t\r\n") != std::string::npos) {
        conv = *target_value;
      } else if (auto meta = call.ctx.meta_string("conversation_id")) {
        conv = *meta;
      } else {
        conv = call.ctx.conversation_id;
      }
      if (conv.empty())
        throw ItemError("target.kind=conversation 需要 value(会话 id),且当前上下文不含 conversation_id 可回退");
      tgt = TargetConversation{conv};
    } else {
      throw ItemError(fmt::format("unknown target.kind '{}'", *target_kind));
    }
  }
  auto priority = dispatch::DispatchPriority::Now;
  if (priority_text) {
    auto p = parse_priority_text(*priority_text);
    if (!p) throw ItemError(p.error());
    priority = *p;
  }
  AgentSchedule s;
  s.id = "sch_" + util::uuid_v4();
  s.owner_agent_id = call.owner;
  s.target = tgt;
  s.task_kind = *kind;
  s.payload = std::move(payload);
  s.spec = spec;
  s.dedup_key = dedup_key;
  s.next_fire_at = next;
  s.created_at = now;
  s.priority = priority;
  s.max_runs = max_runs;
  auto registering = call.handle.register_schedule(s);
  auto stored = co_await std::move(registering);
  if (!stored) throw ItemError(stored.error().message);
  co_return bj::object{{"op", "register"},
                       {"schedule_id", s.id},
                       {"next_fire_at", next},
                       {"dedup_key", dedup_key ? bj::value(*dedup_key) : bj::value(nullptr)},
                       {"max_runs", max_runs ? bj::value(*max_runs) : bj::value(nullptr)}};
}

boost::asio::awaitable<bj::object> exec_cancel(const Call& call, const bj::object& data) {
  const auto id = text_member(data, "schedule_id", "data");
  const auto key = text_member(data, "dedup_key", "data");
  if (id) {
    auto cancelling = call.handle.cancel_by_id(*id);
    auto done = co_await std::move(cancelling);
    if (!done) throw ItemError(done.error().message);
    co_return bj::object{{"op", "cancel"}, {"schedule_id", *id}};
  }
  if (key) {
    auto cancelling = call.handle.cancel_by_dedup(call.owner, *key);
    auto done = co_await std::move(cancelling);
    if (!done) throw ItemError(done.error().message);
    co_return bj::object{{"op", "cancel"}, {"dedup_key", *key}};
  }
  throw ItemError("cancel requires schedule_id or dedup_key");
}

bj::object exec_list(const Call& call) {
  bj::array items;
  for (const auto& s : call.handle.list_by_owner(call.owner)) {
    items.push_back(bj::object{{"schedule_id", s.id},
                               {"kind", s.task_kind},
                               {"next_fire_at", s.next_fire_at},
                               {"dedup_key", s.dedup_key ? bj::value(*s.dedup_key) : bj::value(nullptr)},
                               {"spec", spec_to_json(s.spec)},
                               {"target", target_to_json(s.target)},
                               {"priority", dispatch::json_text(s.priority)},
                               {"run_count", s.run_count},
                               {"max_runs", s.max_runs ? bj::value(*s.max_runs) : bj::value(nullptr)}});
  }
  return bj::object{{"op", "list"}, {"items", std::move(items)}};
}

}  // namespace

std::expected<dispatch::DispatchPriority, std::string> parse_priority_text(std::string_view text) {
  std::string t(text);
  const auto b = t.find_first_not_of(" \t\r\n\v\f");
  t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t\r\n\v\f") - b + 1);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = dispatch::parse_priority(t)) return *p;
  return std::unexpected(fmt::format("unknown priority '{}', expected now/next/later", t));
}

std::string SelfScheduleOps::description() const {
  std::string out;
  for (std::size_t i = 0; i < std::size(kDescriptionLines); ++i) {
    if (i) out += '\n';
    out += kDescriptionLines[i];
  }
  return out;
}

bj::value SelfScheduleOps::parameters_schema() const {
  bj::object item{{"type", "object"},
                  {"required", bj::array{"type"}},
                  {"properties", bj::object{{"type", bj::object{{"type", "string"},
                                                                {"enum", bj::array{"register", "cancel", "list"}}}},
                                            {"data", bj::object{{"type", "object"}}}}}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", bj::object{{"type", "array"}, {"items", std::move(item)}}}}},
                    {"required", bj::array{"items"}}};
}

boost::asio::awaitable<ToolResult> SelfScheduleOps::execute(bj::value args, const agent::tools::AgentContext& ctx) {
  const bj::value* items_v = args.is_object() ? args.as_object().if_contains("items") : nullptr;
  if (!items_v || !items_v->is_array()) {
    co_return ToolResult::error(
        "invalid self_schedule input: missing or non-array `items`. Shape: "
        "{\"items\":[{\"type\":\"register|cancel|list\",\"data\":{...}}]}.");
  }
  std::string owner = ctx.meta_string("agent_id").value_or(ctx.identity_id);
  auto handle = handle_ ? handle_() : std::nullopt;
  if (!handle) co_return ToolResult::error("self_schedule not yet ready: AgentScheduler hasn't started");
  const Call call{*handle, ctx, std::move(owner)};
  bj::array rows;
  std::size_t failed = 0;
  const auto& items = items_v->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& element = items[i];
    std::optional<std::string> error = precheck(element, i);
    bj::object row;
    if (!error) {
      const auto& o = element.as_object();
      const std::string_view type = o.at("type").as_string();
      try {
        if (type == "register") {
          auto registering = exec_register(call, o.at("data").as_object());
          row = co_await std::move(registering);
        } else if (type == "cancel") {
          auto cancelling = exec_cancel(call, o.at("data").as_object());
          row = co_await std::move(cancelling);
        } else {
          auto listing = runtime::blocking([&call] { return exec_list(call); });
          row = co_await std::move(listing);
        }
      } catch (const ItemError& e) {
        error = e.what();
      } catch (const std::invalid_argument& e) {
        error = fmt::format("items[{}] parse failed: {}. You sent: {}", i, e.what(), util::json::dump(element));
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (error) {
      ++failed;
      rows.push_back(bj::object{{"index", i}, {"ok", false}, {"error", *error}});
    } else {
      row["index"] = i;
      row["ok"] = true;
      rows.push_back(std::move(row));
    }
  }
  const std::size_t total = rows.size();
  std::string summary;
  if (failed == 0) {
    summary = fmt::format("self_schedule applied {} item(s)", total);
  } else if (failed == total) {
    summary = fmt::format("self_schedule failed all {} item(s) — see results[].error", total);
  } else {
    summary = fmt::format(
        "self_schedule applied {}/{} item(s); {} failed — inspect results[] for per-item ok/error "
        "and only retry the failed ones",
        total - failed, total, failed);
  }
  co_return ToolResult::success_with_data(std::move(summary), bj::object{{"results", std::move(rows)}});
}

}  // namespace nolva::schedule
