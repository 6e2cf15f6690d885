#include <gtest/gtest.h>

#include "dispatch/types.hpp"
#include "util/json.hpp"

namespace nolva::dispatch {
namespace {

TEST(DispatchTypes, FreshTaskHasFourteenKeysAndRoundTrips) {
  auto t = make_task("message.received", DispatchCategory::Message, DispatchSource::Websocket);
  EXPECT_EQ(t.id.size(), 20u);
  EXPECT_TRUE(t.id.starts_with("dsp_"));
  EXPECT_NE(std::string("89ab").find(t.id[4]), std::string::npos);
  EXPECT_EQ(t.trace_id, t.id);
  EXPECT_EQ(t.domain, "nolvaai");
  EXPECT_EQ(t.lane, DispatchLane::Business);
  EXPECT_EQ(to_json(t).size(), 14u);

  t.correlation_id = "c";
  t.linked_dispatch_ids = {"dsp_1"};
  t.trigger_meta = TriggerMeta{"s1", "Daily"};
  t.origin = OriginUser{"me", "rest"};
  t.data = boost::json::object{{"b", 1}, {"a", 2}};
  auto back = task_from_json(to_json_text(t));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(DispatchTypes, DerivedTaskKeepsTraceAndLane) {
  auto parent = from_agent("a1", "order.created", DispatchCategory::Order,
                           AgentOriginKind::Dispatch);
  parent.task_id = "task1";
  auto child = derived_from(parent, "review.negative", DispatchCategory::Review,
                            DispatchSource::System);
  EXPECT_EQ(child.trace_id, parent.trace_id);
  EXPECT_EQ(child.causation_id, parent.id);
  EXPECT_EQ(child.lane, DispatchLane::Agent);
  EXPECT_EQ(child.domain, parent.domain);
  EXPECT_EQ(child.task_id, "task1");
  EXPECT_NE(child.id, child.trace_id);
}

TEST(DispatchTypes, DomainInference) {
  EXPECT_EQ(infer_domain("message"), "nolvaai");
  EXPECT_EQ(infer_domain("review.x.y"), "nolvaai");
  EXPECT_EQ(infer_domain("shopify.order"), "shopify");
  EXPECT_EQ(infer_domain("browser.dom"), "browser");
  EXPECT_EQ(infer_domain("Message.x"), "core");
  EXPECT_EQ(infer_domain(""), "core");
}

TEST(DispatchTypes, StrictReaderErrors) {
  const std::string base =
      R"("id":"dsp_1","task_type":"t","category":"message","source":"poll","priority":"now","timestamp":5)";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"x","task_type":"t","source":"poll","timestamp":1,"data":null})",
       "missing field `category`"},
      {"{" + base + "}", "missing field `data`"},
      {R"({"id":"x","taskType":"t","category":"message","source":"poll","priority":"now","timestamp":1,"data":1})",
       "missing field `task_type`"},
      {"{" + base + R"(,"data":1,"lane":"agent","lane":"user"})", "duplicate field `lane`"},
      {"{" + base + R"(,"data":1,"origin":{"type":"agent","agent_id":"a"}})",
       "missing field `kind`"},
      {"{" + base + R"(,"data":1,"origin":{"source":"poll"}})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto r = task_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  for (std::string bad : {R"("priority":"Now")", R"("lane":null)"}) {
    auto text = R"({"id":"x","task_type":"t","category":"message","source":"poll","timestamp":1,"data":1,)" + bad;
    if (bad.find("priority") == std::string::npos) text += R"(,"priority":"now")";
    EXPECT_FALSE(task_from_json(text + "}")) << bad;
  }
}

TEST(DispatchTypes, ReaderDefaults) {
  auto r = task_from_json(
      R"({"id":"x","task_type":"message.received","category":"message","source":"poll","priority":"later","timestamp":-3,"data":null,"conversation_id":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lane, DispatchLane::Business);
  EXPECT_EQ(r->domain, "core");
  EXPECT_EQ(r->origin, DispatchOrigin{OriginExternal{DispatchSource::Internal}});
  EXPECT_TRUE(r->trace_id.starts_with("trace_"));
  EXPECT_FALSE(r->conversation_id);
  EXPECT_EQ(r->timestamp, -3);
}

}  // namespace
}  // namespace nolva::dispatch
