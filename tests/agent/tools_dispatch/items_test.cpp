#include "agent/tools/dispatch/items.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tools/dispatch/payload.hpp"

namespace nolva::agent::tools::dispatch {
namespace {

namespace bj = boost::json;

std::string task_error(std::string_view json) {
  auto r = read_task_item(bj::parse(json));
  return r ? std::string("ok") : r.error();
}

TEST(DispatchItems, TaskItemErrorsFollowTheReaderVocabulary) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"data":5})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"history"})", "missing field `data`"},
      {R"({"type":"cancel","x":1})", "missing field `data`"},
      {R"({"type":"Dispatch","data":{}})",
       "unknown variant `Dispatch`, expected one of `dispatch`, `history`, `cancel`"},
      {R"({"type":"foo"})", "unknown variant `foo`, expected one of `dispatch`, `history`, `cancel`"},
      {R"({"type":{"cancel":1},"data":{"dispatch_id":"d"}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":{},"data":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":3,"data":{}})", "invalid type: integer `3`, expected string or map"},
      {R"(["cancel"])", "invalid length 1, expected adjacently tagged enum TaskItemOp"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TaskItemOp"},
      {R"(["cancel",{"dispatch_id":"d"},3])", "invalid length 3, expected fewer elements in array"},
      {R"([1,{}])", "invalid type: integer `1`, expected variant identifier"},
      {R"("x")", "invalid type: string \"x\", expected adjacently tagged enum TaskItemOp"},
      {R"({"type":"cancel","data":null})", "invalid type: null, expected struct CancelData"},
      {R"({"type":"dispatch","data":"{\"event_type\":\"a\"}"})",
       "invalid type: string \"{\\\"event_type\\\":\\\"a\\\"}\", expected struct DispatchData"},
      {R"({"type":"dispatch","data":{"priority":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"dispatch","data":{"event_type":"a","dedupe_window_ms":60000.0}})",
       "invalid type: floating point `60000.0`, expected i64"},
      {R"({"type":"dispatch","data":{"event_type":"a","dedupe_window_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"history","data":{"trace_id":"t","limit":-1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"dispatch","data":[]})", "invalid length 0, expected struct DispatchData with 9 elements"},
      {R"({"type":"dispatch","data":[1,2,3,4,5,6,7,8,9,10]})",
       "invalid length 10, expected fewer elements in array"},
      {R"({"data":[1,2,3,4,5,6,7,8,9,10],"type":"dispatch"})",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"type":{"cancel":null},"data":{"dispatch_id":"d"}})", "ok"},
      {R"(["cancel",{"dispatch_id":"d"}])", "ok"},
      {R"({"data":{"trace_id":"t"},"type":"history"})", "ok"},
      {R"({"type":"dispatch","data":{"event_type":"a","dedupe_window_ms":-5}})", "ok"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(task_error(json), want) << json;
}

TEST(DispatchItems, RecordsTakeDefaultsAndPositionalForms) {
  auto op = read_task_item(bj::parse(R"({"type":"dispatch","data":["order.x"]})"));
  ASSERT_TRUE(op);
  const auto& d = std::get<DispatchData>(*op);
  EXPECT_EQ(d.event_type, "order.x");
  EXPECT_TRUE(d.data.is_null());
  EXPECT_FALSE(d.category);
  auto h = read_task_item(bj::parse(R"({"type":"history","data":{"trace_id":"t","limit":0}})"));
  EXPECT_EQ(std::get<HistoryData>(*h).limit, 0u);

  auto emit = read_emit_item(bj::parse(R"({"payload":[1,2],"event_type":"a"})"));
  ASSERT_TRUE(emit);
  EXPECT_EQ(bj::serialize(emit->payload), "[1,2]");
  EXPECT_EQ(read_emit_item(bj::parse(R"({"eventType":"a"})")).error(), "missing field `event_type`");
  EXPECT_EQ(read_emit_item(bj::parse(R"({"type":"x","data":{}})")).error(),
            "missing field `event_type`");
  EXPECT_EQ(read_emit_item(bj::parse("[]")).error(),
            "invalid length 0, expected struct EmitItem with 5 elements");
}

TEST(DispatchPayload, CanonicalTextAndHashIgnoreMemberOrder) {
  const auto v = bj::parse(R"({"b":[1,{"y":true,"x":null}],"a":"é"})");
  EXPECT_EQ(canonical_json(v), "{\"a\":\"é\",\"b\":[1,{\"x\":null,\"y\":true}]}");
  EXPECT_EQ(canonical_json(bj::parse("[1.0, 1]")), "[1.0,1]");
  const auto h1 = compute_payload_hash("order.x", bj::parse(R"({"b":1,"a":2})"));
  EXPECT_EQ(h1, compute_payload_hash("order.x", bj::parse(R"({ "a":2, "b":1 })")));
  EXPECT_NE(h1, compute_payload_hash("order.y", bj::parse(R"({"b":1,"a":2})")));
  EXPECT_EQ(h1.size(), 64u);
  EXPECT_EQ(compose_dedupe_key("a", "b|c"), "a|b|c");
}

TEST(DispatchPayload, DedupeExpiresAtItsMillisecondAndSweepsWhenFull) {
  DedupeMemory m(DedupeMemory::Sweep::UpToNewExpiryThenQuarter);
  m.record("k", 100);
  EXPECT_EQ(m.check("k", 99), 100);
  EXPECT_FALSE(m.check("k", 100));
  EXPECT_EQ(m.size(), 0u);

  for (std::size_t i = 0; i < DedupeMemory::kSweepAt; ++i) m.record("k" + std::to_string(i), 50);
  m.record("new", 50);  // every entry expires no later than the new one
  EXPECT_EQ(m.size(), 1u);
  // Nothing expires before the new entry: the soonest quarter goes.
  DedupeMemory q(DedupeMemory::Sweep::UpToNewExpiryThenQuarter);
  for (std::size_t i = 0; i < DedupeMemory::kSweepAt; ++i) q.record("k" + std::to_string(i), 1000 + i);
  q.record("newer", 10);
  EXPECT_EQ(q.size(), DedupeMemory::kSweepAt - DedupeMemory::kSweepAt / 4 + 1);
  EXPECT_FALSE(q.check("k0", 0));
  EXPECT_TRUE(q.check("k4095", 0));

  DedupeMemory emit(DedupeMemory::Sweep::WindowBehindNewExpiry);
  for (std::size_t i = 0; i < DedupeMemory::kSweepAt; ++i) emit.record("k" + std::to_string(i), 100);
  emit.record("x", 60'100);  // sweeps entries at or before 100
  EXPECT_EQ(emit.size(), 1u);
}

}  // namespace
}  // namespace nolva::agent::tools::dispatch
