#include "agent/tools/dispatch/agent_emit.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::agent::tools::dispatch {

namespace bj = boost::json;
namespace dq = ::nolva::dispatch;

namespace {

constexpr std::string_view kBadInput =
    "invalid agent_emit input: missing or non-array `items`. Shape: "
    "{\"items\":[{\"event_type\":\"...\",\"payload\":{...}}]}.";

// The value under a dotted path; null when a step finds no object member.
const bj::value* resolve(const bj::value& payload, std::string_view name) {
  if (name.empty()) return &payload;
  const bj::value* at = &payload;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto piece = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (!at->is_object()) return nullptr;
    at = at->get_object().if_contains(piece);
    if (at == nullptr) return nullptr;
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

bool missing(const bj::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) return util::trim(std::string_view(v->get_string()), util::Space::Unicode).empty();
  if (v->is_array()) return v->get_array().empty();
  if (v->is_object()) return v->get_object().empty();
  return false;
}

}  // namespace

std::string AgentEmit::description() const {
  return "主动发出数据事件：经 SinkRouter 投递到 entity_sink，写入实体表。\n"
         "用法：适合结构各页不同、无法批量写 pipeline 的抓取场景（如新闻列表指向众多外站、"
         "搜索结果、混合文档）：agent 读 html_cache、推理后通过本工具逐条喂入实体。\n"
         "同一结构的多页批量抓取请改用 js_pipeline_ops.compose 编写 JS pipeline（browser.flow + "
         "events.emit），更快且更省 token。\n"
         "入参：items: [{event_type, payload, trace_id?, dedup_key?, dedupe_window_ms?}]。\n"
         "约束：event_type 必须在 event_catalog 已注册（建议用 config_ops.apply 一次性 登记 "
         "catalog + sink_binding），或属于内置前缀 (message./demand./order./review./nolvaai.)；"
         "否则被拒——没注册的 event_type 路由不到 binding，会直接掉 DLQ，agent 看不到失败反馈。\n"
         "默认 60s dedup（同 agent 同 payload 不重复入队），dedupe_window_ms=0 关闭。\n"
         "返回 results[]：每条含 dispatch_id / trace_id / event_type / payload_hash / "
         "deduplicated。partial-success 语义：单条失败不影响其他条，重试只重发 ok:false 的。\n"
         "\n"
         "⚠️ 必读 core/output-protocol.md 原则 2、3：\n"
         "(1) 探路：第一次 emit 只发 1-2 条试探，确认 results[] 全 ok 才能扩量；扩量时 **每批 ≤ 3 "
         "条**（长 args 截断风险持续存在）。不允许一次性灌 5+ 条。\n"
         "(2) 自验：调完必须**逐条遍历** results[]，确认 ok=true 且 deduplicated "
         "符合预期，才能在 reply 写 `ok:true`；有 fail 项要么修了重发、要么在 summary_md 如实报告 "
         "'已 emit N 条 / 失败 M 条'。不允许调完不看返回直接报 ok。";
}

bj::value AgentEmit::parameters_schema() const {
  auto prop = [](std::string_view type, std::string_view text) {
    return bj::object{{"type", type}, {"description", text}};
  };
  bj::object props{
      {"event_type", prop("string", "已注册的 event_catalog event_type（如 `agent_x.product`），或内置前缀 "
                                    "(message./demand./order./review./nolvaai.) 开头。")},
      {"payload", prop("object", "数据行本体；shape 必须满足 catalog 的 schema_json 与 sink_binding 的 "
                                 "identity_key 字段。")},
      {"trace_id", prop("string", "可选；同一 agent run 多条 emit 共享一个 trace_id，UI "
                                  "把它们聚成一组。缺省每条独立 trace。")},
      {"dedup_key", prop("string", "可选；覆盖默认的 sha256(event_type+payload) 去重键。同 agent 同 key "
                                   "60s 内只入队一次。")},
      {"dedupe_window_ms", prop("integer", "可选；去重窗口 ms。0 关闭去重。默认 60000。")}};
  bj::object item{{"type", "object"}, {"required", bj::array{"event_type"}}, {"properties", std::move(props)}};
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"items", bj::object{{"type", "array"}, {"items", std::move(item)}}}}},
                    {"required", bj::array{"items"}}};
}

std::expected<std::optional<CatalogEntry>, std::string> AgentEmit::lookup(std::string_view type) const {
  if (!catalog_) return std::optional<CatalogEntry>{};
  return catalog_(type);
}

std::expected<void, std::string> AgentEmit::validate_event_type(std::string_view type) const {
  if (has_builtin_prefix(type)) return {};
  auto entry = lookup(type);
  if (!entry) return std::unexpected(entry.error());
  if (*entry) return {};
  return std::unexpected(fmt::format(
      "event_type '{}' 未登记,也不是内置前缀({})。**要往数据集写就先建表**:dataset_ops.dataset_ensure "
      "{{dataset:'{}', identity_fields:[...], fields:[...]}} ——建表会同时登记事件路由,之后对这个名字 "
      "emit 即落库。(纯事件/收件箱用途才用 event_catalog_ops.register。)没有 catalog 行时 SinkRouter "
      "解析不到 binding,emit 会直接进 DLQ。",
      type, builtin_prefix_list(), type));
}

std::expected<void, std::string> AgentEmit::validate_payload_against_catalog(
    std::string_view type, const bj::value& payload) const {
  if (has_builtin_prefix(type)) return {};
  auto entry = lookup(type);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || (*entry)->identity_fields.empty()) return {};
  const auto& fields = (*entry)->identity_fields;
  std::vector<std::string> absent;
  for (const auto& f : fields) {
    if (missing(resolve(payload, f))) absent.push_back(f);
  }
  if (absent.empty()) return {};
  std::vector<std::string> top;
  if (payload.is_object()) {
    for (const auto& kv : payload.get_object()) top.emplace_back(kv.key());
  }
  std::vector<std::string> hints;
  for (const auto& f : absent) {
    std::vector<std::string> similar;
    for (const auto& name : top) {
      if (name != f && (name.find(f) != std::string::npos || f.find(name) != std::string::npos)) {
        similar.push_back(name);
      }
    }
    hints.push_back(similar.empty()
                        ? fmt::format("  - '{}' missing/blank。重新 emit 时确保 payload 含非空 '{}'。", f, f)
                        : fmt::format("  - '{}' missing/blank。payload 里有相似字段 {} — "
                                      "是不是把这些字段的值复制到 '{}' 就行?",
                                      f, quoted_list(similar), f));
  }
  std::string advice = "\n\n修复建议:\n";
  for (std::size_t i = 0; i < hints.size(); ++i) advice += (i ? "\n" : "") + hints[i];
  return std::unexpected(fmt::format(
      "agent_emit payload schema mismatch: catalog '{}' 要求 identity_fields {}, 你的 payload "
      "缺失或为空: {}。\npayload 顶层字段: {}。{}\n\n为什么严格: identity_key 缺失会让 entity_sink "
      "把这条数据丢进 sink_dlq(失败队列)而不是 entities 表 — 它就不会出现在 chat session "
      "的'本次结果'/data 页等 UI 里。字段名漂移(`url` vs `source_url` 之类)是历史失败的反复诱因, "
      "此处提前阻断,让你在 这个 turn 内就能看到错误重试。",
      type, quoted_list(fields), quoted_list(absent), quoted_list(top), advice));
}

boost::asio::awaitable<std::expected<bj::object, std::string>> AgentEmit::handle_emit(
    EmitItem item, RunFacts facts) {
  using Out = std::expected<bj::object, std::string>;
  const std::string type(util::trim(item.event_type, util::Space::Unicode));
  if (type.empty()) co_return Out(std::unexpect, "emit.event_type must be non-empty");
  if (auto ok = validate_event_type(type); !ok) co_return Out(std::unexpect, ok.error());
  if (auto ok = validate_payload_against_catalog(type, item.payload); !ok) {
    co_return Out(std::unexpect, ok.error());
  }
  const auto hash = compute_payload_hash(type, item.payload);
  std::string key = hash;
  if (item.dedup_key) {
    const std::string trimmed(util::trim(*item.dedup_key, util::Space::Unicode));
    if (!trimmed.empty()) key = trimmed;
  }
  const int64_t window = item.dedupe_window_ms.value_or(kDefaultDedupeWindowMs);
  const int64_t now = util::now_ms();
  const auto composed = compose_dedupe_key(facts.agent_id, key);
  if (window > 0) {
    if (auto expires = dedupe_.check(composed, now)) {
      co_return bj::object{{"op", "emit"},          {"ok", true},
                           {"deduplicated", true},  {"dedup_key", key},
                           {"payload_hash", hash},  {"expires_at_ms", *expires},
                           {"reason", "dedup_window_active"}};
    }
  }
  auto task = dq::make_task(type, dq::DispatchCategory::Message, dq::DispatchSource::Websocket);
  task.priority = dq::DispatchPriority::Next;
  task.data = item.payload;
  if (item.trace_id && !item.trace_id->empty()) {
    task.trace_id = *item.trace_id;
  } else if (facts.trace_id) {
    task.trace_id = *facts.trace_id;
  }
  if (facts.task_id) task.task_id = *facts.task_id;
  if (facts.origin_conversation_id) task.origin_conversation_id = *facts.origin_conversation_id;
  logging::get("trace.events")
      ->info("agent_emit built DispatchTask stage=agent_emit_built agent_id={} dispatch_id={} "
             "task_type={} data_keys={}",
             facts.agent_id, task.id, task.task_type,
             data_keys(task.data) ? fmt::format("{}", fmt::join(*data_keys(task.data), ",")) : "");
  logging::get("trace.events")->debug("agent_emit data_preview={}", data_preview(task.data));
  auto handle = handle_ ? handle_() : std::nullopt;
  if (!handle) {
    co_return Out(std::unexpect, "agent_emit not yet ready: DispatchSourceManager hasn't started");
  }
  const std::string id = task.id, trace = task.trace_id;
  auto send = send_within(handle->sender, std::move(task), kSendWait);
  auto sent = co_await std::move(send);
  if (!sent) {
    co_return Out(std::unexpect,
                  sent.error() == SendFailure::Timeout
                      ? fmt::format("timed out after {}ms enqueueing emit task into router",
                                    kSendWait.count())
                      : std::string("failed to enqueue emit task: channel closed"));
  }
  if (window > 0) dedupe_.record(composed, now + window);
  co_return bj::object{{"op", "emit"},           {"ok", true},         {"deduplicated", false},
                       {"dispatch_id", id},      {"trace_id", trace},  {"event_type", type},
                       {"payload_hash", hash},   {"dedup_key", key}};
}

boost::asio::awaitable<ToolResult> AgentEmit::execute(bj::value args, const AgentContext& ctx) {
  const bj::value* items = args.is_object() ? args.get_object().if_contains("items") : nullptr;
  if (items == nullptr || !items->is_array()) throw ToolArgsError(std::string(kBadInput));
  RunFacts facts{caller_agent_id(ctx), meta_nonempty(ctx, "trace_id"),
                 meta_nonempty(ctx, "origin_conversation_id"), meta_nonempty(ctx, "task_id")};
  if (facts.agent_id.empty()) {
    throw ToolArgsError("agent_emit requires a non-empty agent_id in context");
  }
  bj::array results;
  std::size_t failed = 0;
  const auto& list = items->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto fail = [&](std::string error) {
      ++failed;
      results.push_back(bj::object{{"index", i}, {"op", "emit"}, {"ok", false}, {"error", std::move(error)}});
    };
    auto item = read_emit_item(list[i]);
    if (!item) {
      fail(fmt::format("items[{}] parse failed: {}. You sent: {}", i, item.error(),
                       util::json::dump(list[i])));
      continue;
    }
    auto run = handle_emit(std::move(*item), facts);
    auto record = co_await std::move(run);
    if (!record) {
      fail(record.error());
      continue;
    }
    record->emplace("index", i);
    if (!record->contains("ok")) record->emplace("ok", true);
    const auto* ok = record->if_contains("ok");
    if (ok && ok->is_bool() && !ok->get_bool()) ++failed;
    results.push_back(std::move(*record));
  }
  const std::size_t total = results.size();
  if (failed == 0) {
    co_return ToolResult::success_with_data(fmt::format("agent_emit applied {} item(s)", total),
                                            bj::object{{"results", std::move(results)}});
  }
  const std::size_t ok_count = total > failed ? total - failed : 0;
  std::string text =
      failed < total
          ? fmt::format(
                "agent_emit partial failure: {}/{} item(s) succeeded, {} failed. Inspect results[] "
                "for per-item ok/error and retry the failed ones (entities for failed items were "
                "NOT written). Per output-protocol.md §3, do NOT report `ok: true` to user / next "
                "step without re-emitting the failed entries.",
                ok_count, total, failed)
          : fmt::format(
                "agent_emit ALL {} item(s) failed — inspect results[] for per-item error; retry the "
                "failed ones (per output-protocol.md §3: ok=false means NO entity was written for "
                "that item)",
                total);
  auto out = ToolResult::error_with_kind(types::ToolErrorKind::Internal, text);
  out.data = bj::object{{"results", std::move(results)},
                        {"total", total},
                        {"ok_count", ok_count},
                        {"error_count", failed}};
  co_return out;
}

}  // namespace nolva::agent::tools::dispatch
