#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tools/dispatch/agent_emit.hpp"
#include "agent/tools/dispatch/dispatch_ops.hpp"
#include "dispatch/fixture.hpp"
#include "dispatch/service.hpp"

namespace nolva::agent::tools::dispatch {
namespace {

namespace bj = boost::json;
namespace dq = ::nolva::dispatch;
using nolva::testing::wait_until;

// A running dispatch pipeline over real databases, one subscriber taking every task, and
// the two tools bound to it.
class DispatchTools : public ::testing::Test {
 protected:
  DispatchTools() {
    dq::DispatchOptions o;
    o.timers.clear();
    o.emit_foreground = false;
    service = std::make_shared<dq::DispatchService>(dbs.queue, dbs.business, nullptr, o);
    dq::DispatchSubscription all;
    all.task_types = {"*"};
    all.lanes = {dq::DispatchLane::Business, dq::DispatchLane::Agent};
    service->router()->register_subscriber("worker", all, inbox);
  }
  ~DispatchTools() override { dq::testing::run(service->stop()); }

  void start() { service->start(account); }

  HandleSource handle() {
    return [s = service]() -> std::optional<DispatchHandle> {
      if (!s->running()) return std::nullopt;
      return DispatchHandle{s->tracker(), s->intake()->channel()};
    };
  }
  CancelSource cancel() {
    return [s = service] { return s->running() ? s->cancel_service() : nullptr; };
  }

  AgentContext ctx(std::string agent) {
    AgentContext c("conv", "me", nullptr);
    c.metadata["agent_id"] = std::move(agent);
    return c;
  }

  ToolResult call(Tool& tool, std::string_view args, const AgentContext& c) {
    return dq::testing::run(execute_tool(tool, bj::parse(args), c));
  }

  // The next task the subscriber got.
  std::optional<dq::DispatchTask> take() {
    std::optional<dq::DispatchTask> got;
    wait_until([&] { return (got = inbox.try_take()).has_value(); }, std::chrono::seconds(10));
    return got;
  }

  static const bj::object& result(const ToolResult& r, std::size_t i) {
    return r.data->at("results").as_array().at(i).as_object();
  }

  dq::testing::DispatchDbs dbs;
  runtime::CancellationToken account;
  dq::PriorityInbox inbox;
  std::shared_ptr<dq::DispatchService> service;
  CatalogLookup catalog = [](std::string_view type)
      -> std::expected<std::optional<CatalogEntry>, std::string> {
    if (type == "shop.lead") return CatalogEntry{{"url", "meta.id"}};
    if (type == "broken.x") return std::unexpected(std::string("catalog unavailable"));
    return std::optional<CatalogEntry>{};
  };
};

TEST_F(DispatchTools, DispatchReachesTheRouterOnceWithinTheWindow) {
  DispatchOps tool(dbs.queue, handle(), cancel(), catalog);
  auto before = call(tool, R"({"items":[{"type":"dispatch","data":{"event_type":"order.created"}}]})",
                     ctx("planner"));
  EXPECT_EQ(result(before, 0).at("error"),
            "dispatch_ops not yet ready: DispatchSourceManager hasn't started");
  EXPECT_EQ(before.content, "dispatch_ops failed all 1 item(s) — see results[].error");
  start();

  const auto args = R"({"items":[
    {"type":"dispatch","data":{"event_type":" order.created ","data":{"b":1,"a":2},
      "priority":"later","parent_dispatch_id":"dsp_parent","trace_id":"tr-1","category":" review "}},
    {"type":"dispatch","data":{"event_type":"order.created","data":{"a":2,"b":1}}},
    {"type":"dispatch","data":{"event_type":"shop.unknown"}},
    {"type":"foo"}]})";
  auto r = call(tool, args, ctx("planner"));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content, "dispatch_ops applied 2/4 item(s); 2 failed — inspect results[] for per-item ok/error");
  const auto& accepted = result(r, 0);
  EXPECT_EQ(accepted.at("deduplicated"), false);
  EXPECT_EQ(accepted.at("causation_id"), "dsp_parent");
  EXPECT_EQ(accepted.at("trace_id"), "tr-1");
  EXPECT_EQ(accepted.at("index"), 0);
  EXPECT_EQ(result(r, 1).at("deduplicated"), true);
  EXPECT_EQ(result(r, 1).at("reason"), "dedup_window_active");
  EXPECT_EQ(result(r, 2).at("error"),
            "event_type 'shop.unknown' is not registered in the event_catalog and is not a built-in "
            "business prefix ([\"message.\", \"demand.\", \"order.\", \"review.\", \"nolvaai.\"]). "
            "Register it with event_catalog_ops.register first.");
  EXPECT_EQ(result(r, 3).at("op"), "foo");

  auto task = take();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, accepted.at("dispatch_id").as_string());
  EXPECT_EQ(task->task_type, "order.created");
  EXPECT_EQ(task->category, dq::DispatchCategory::Review);
  EXPECT_EQ(task->priority, dq::DispatchPriority::Later);
  EXPECT_EQ(task->lane, dq::DispatchLane::Agent);
  EXPECT_EQ(task->sender_agent_id, "planner");
  EXPECT_FALSE(inbox.try_take());

  // A window of 0 sends every copy.
  call(tool, R"({"items":[{"type":"dispatch","data":{"event_type":"order.created","dedupe_window_ms":0}},
                          {"type":"dispatch","data":{"event_type":"order.created","dedupe_window_ms":0}}]})",
       ctx("planner"));
  EXPECT_TRUE(take());
  EXPECT_TRUE(take());
}

TEST_F(DispatchTools, CategoryInference) {
  const std::tuple<std::optional<std::string>, std::string_view, dq::DispatchCategory> cases[] = {
      {std::nullopt, "shop.lead.created", dq::DispatchCategory::System},
      {" review ", "shop.lead.created", dq::DispatchCategory::Review},
      {"Review", "shop.lead.created", dq::DispatchCategory::System},
      {std::nullopt, "timer.tick", dq::DispatchCategory::Timer},
      {std::nullopt, "ab.c", dq::DispatchCategory::System},
      {std::nullopt, "message.received", dq::DispatchCategory::Message},
      {std::nullopt, "nolvaai.x", dq::DispatchCategory::System},
  };
  for (const auto& [o, type, want] : cases) EXPECT_EQ(pick_category(o, type), want) << type;
}

TEST_F(DispatchTools, HistoryIsForParticipantsAndCancelForTheDispatcher) {
  start();
  DispatchOps tool(dbs.queue, handle(), cancel(), catalog);
  auto r = call(tool, R"({"items":[{"type":"dispatch","data":{"event_type":"order.a","trace_id":"T"}},
                                   {"type":"dispatch","data":{"event_type":"order.b","trace_id":"T"}}]})",
                ctx("planner"));
  const std::string first(result(r, 0).at("dispatch_id").as_string());
  ASSERT_TRUE(take());
  ASSERT_TRUE(take());
  // The subscriber is running the first one.
  const auto worker = service->cancel_registry()->register_run(first, account);

  auto h = call(tool, R"({"items":[{"type":"history","data":{"trace_id":" T "}},
                                   {"type":"history","data":{"trace_id":"T","limit":0}},
                                   {"type":"history","data":{"trace_id":"nothing"}},
                                   {"type":"history","data":{"trace_id":"  "}}]})",
                ctx("planner"));
  const auto& all = result(h, 0);
  EXPECT_EQ(all.at("trace_id"), "T");
  ASSERT_EQ(all.at("tasks").as_array().size(), 2u);
  const auto& entry = all.at("tasks").as_array()[0].as_object();
  EXPECT_EQ(entry.at("dispatch_id").as_string(), first);
  EXPECT_EQ(entry.at("dispatcher_agent_id"), "planner");
  EXPECT_EQ(entry.at("task_type"), "order.a");
  EXPECT_FALSE(entry.at("last_state").as_string().empty());
  EXPECT_EQ(result(h, 1).at("tasks").as_array().size(), 1u);
  EXPECT_EQ(result(h, 2).at("total_events"), 0);
  EXPECT_EQ(result(h, 3).at("error"), "history.trace_id must be non-empty");

  auto stranger = call(tool, R"({"items":[{"type":"history","data":{"trace_id":"T"}},
      {"type":"cancel","data":{"dispatch_id":")" + first + R"("}}]})", ctx("other"));
  EXPECT_EQ(result(stranger, 0).at("error"),
            "agent 'other' did not participate in trace 'T'; history is restricted to participants");
  EXPECT_EQ(result(stranger, 1).at("reason"), "task was dispatched by 'planner', caller is 'other'");
  EXPECT_EQ(result(stranger, 1).at("ok"), false);

  auto c = call(tool, R"({"items":[{"type":"cancel","data":{"dispatch_id":")" + first +
                          R"(","reason":"changed plans"}}]})",
                ctx("planner"));
  const auto& effect = result(c, 0);
  EXPECT_EQ(effect.at("cancelled"), true);
  EXPECT_EQ(effect.at("interrupted_worker"), true);
  EXPECT_EQ(effect.at("prev_state"), "claimed");
  EXPECT_TRUE(worker.is_cancelled());
  const auto row = service->store()->get(first);
  EXPECT_EQ(row->cancelled_by, "agent:planner");
  EXPECT_EQ(row->cancel_reason, "changed plans");
}

TEST_F(DispatchTools, CancelRefusesTasksNoAgentDispatched) {
  start();
  DispatchOps tool(dbs.queue, handle(), cancel(), catalog);
  auto t = dq::make_task("order.created", dq::DispatchCategory::Order, dq::DispatchSource::Websocket);
  ASSERT_TRUE(service->try_offer(t));
  ASSERT_TRUE(take());
  auto c = call(tool, R"({"items":[{"type":"cancel","data":{"dispatch_id":")" + t.id + R"("}}]})",
                ctx("planner"));
  EXPECT_EQ(result(c, 0).at("error"), "not_dispatcher");
  EXPECT_EQ(result(c, 0).at("reason"),
            "task has no `dispatched` event; only agent-dispatched tasks can be cancelled via this tool");
  EXPECT_EQ(service->store()->get(t.id)->state, "claimed");
}

TEST_F(DispatchTools, EnvelopeAndCallerFailTheWholeCall) {
  DispatchOps ops(dbs.queue, handle(), cancel(), catalog);
  AgentEmit emit(handle(), catalog);
  EXPECT_EQ(call(ops, R"({"items":{}})", ctx("a")).content,
            "Error: invalid dispatch_ops input: missing or non-array `items`. Shape: "
            "{\"items\":[{\"type\":\"dispatch|history|cancel\",\"data\":{...}}]}.");
  EXPECT_EQ(call(ops, R"({"items":[]})", ctx("")).content,
            "Error: dispatch_ops requires a non-empty agent_id in context");
  EXPECT_EQ(call(emit, R"({"items":"x"})", ctx("a")).content,
            "Error: invalid agent_emit input: missing or non-array `items`. Shape: "
            "{\"items\":[{\"event_type\":\"...\",\"payload\":{...}}]}.");
  auto empty = call(ops, R"({"items":[]})", ctx("a"));
  EXPECT_EQ(empty.content, "dispatch_ops applied 0 item(s)");
  EXPECT_EQ(bj::serialize(*empty.data), R"({"results":[]})");
}

TEST_F(DispatchTools, EmitChecksTheCatalogAndAnswersPerItem) {
  start();
  AgentEmit tool(handle(), catalog);
  auto c = ctx("scraper");
  c.metadata["trace_id"] = "run-trace";
  const auto args = R"({"items":[
    {"event_type":" order.created ","payload":{"n":1}},
    {"event_type":"order.created","payload":{"n":1}},
    {"event_type":"shop.lead","payload":{"title":"t","source_url":"u","meta":{"id":0}}},
    {"event_type":"shop.lead","payload":{"url":"  "}},
    {"event_type":"broken.x"},
    "oops"]})";
  auto r = call(tool, args, c);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error_kind, types::ToolErrorKind::Internal);
  EXPECT_TRUE(r.content.starts_with("Error: agent_emit partial failure: 2/6 item(s) succeeded, 4 failed."));
  EXPECT_EQ(r.data->at("ok_count"), 2);
  const auto& sent = result(r, 0);
  EXPECT_EQ(sent.at("event_type"), "order.created");
  EXPECT_EQ(sent.at("trace_id"), "run-trace");
  EXPECT_EQ(result(r, 1).at("deduplicated"), true);
  const std::string mismatch(result(r, 2).at("error").as_string());
  EXPECT_NE(mismatch.find("要求 identity_fields [\"url\", \"meta.id\"]"), std::string::npos) << mismatch;
  EXPECT_NE(mismatch.find("缺失或为空: [\"url\"]"), std::string::npos);
  EXPECT_NE(mismatch.find("payload 里有相似字段 [\"source_url\"]"), std::string::npos);
  EXPECT_NE(std::string(result(r, 3).at("error").as_string()).find("[\"url\", \"meta.id\"]"),
            std::string::npos);
  EXPECT_EQ(result(r, 4).at("error"), "catalog unavailable");
  EXPECT_EQ(result(r, 5).at("error"),
            "items[5] parse failed: invalid type: string \"oops\", expected struct EmitItem. You "
            "sent: \"oops\"");

  auto task = take();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->source, dq::DispatchSource::Websocket);
  EXPECT_EQ(task->category, dq::DispatchCategory::Message);
  EXPECT_EQ(task->trace_id, "run-trace");
  EXPECT_FALSE(task->sender_agent_id);

  // Another agent is not suppressed by the first one's record.
  auto other = call(tool, R"({"items":[{"event_type":"order.created","payload":{"n":1}}]})", ctx("b"));
  EXPECT_FALSE(other.is_error);
  EXPECT_EQ(other.content, "agent_emit applied 1 item(s)");
}

}  // namespace
}  // namespace nolva::agent::tools::dispatch
