#include "sink/mapping.hpp"

#include <gtest/gtest.h>

#include "sink/traits.hpp"
#include "util/json.hpp"

namespace nolva::sink::mapping {
namespace {

namespace bj = boost::json;

bj::value parse(std::string_view text) { return util::json::parse(text)->value; }

std::string apply_text(std::string_view mapping, std::string_view payload) {
  auto m = mapping_from_text(mapping);
  EXPECT_TRUE(m) << (m ? "" : m.error());
  auto out = m->apply(parse(payload), -5, 42);
  if (!out) return "error: " + out.error().text();
  return util::json::dump(*out);
}

TEST(FieldMappingTest, OrderPointersTransformsAndCompose) {
  EXPECT_EQ(apply_text(R"({"fields":{}})", "1"), "{}");
  EXPECT_EQ(apply_text(R"({"fields":{"b":{"kind":"literal","value":1},"B":{"value":2,"kind":"literal"},"a":{"kind":"literal","value":null}}})", "1"),
            R"({"B":2,"a":null,"b":1})");
  const std::string payload = R"({"url":"u","a/b":1,"a~b":2,"a~1":3,"items":[10,11,12],"title":"héllo"})";
  const std::pair<const char*, const char*> pointers[] = {
      {"/url", R"("u")"}, {"url", "null"}, {"/a~1b", "1"}, {"/a~0b", "2"}, {"/a~01", "3"}, {"/items/0", "10"},
      {"/items/01", "null"}, {"/items/+1", "null"}, {"/items/3", "null"}, {"/items/-", "null"}, {"/title/0", "null"}};
  for (const auto& [path, expected] : pointers) {
    auto out = apply_text(fmt::format(R"({{"fields":{{"x":{{"kind":"pointer","path":"{}"}}}}}})", path), payload);
    EXPECT_EQ(out, fmt::format(R"({{"x":{}}})", expected)) << path;
  }
  EXPECT_EQ(apply_text(R"({"fields":{"x":["pointer","",null]}})", "[1]"), R"({"x":[1]})");
  EXPECT_EQ(apply_text(R"({"fields":{"t":{"kind":"pointer","path":"/title","transform":{"kind":"truncate","max":2}},"u":{"kind":"pointer","path":"/title","transform":["upper"]},"n":{"kind":"pointer","path":"/items/0","transform":{"kind":"upper"}}}})", payload),
            R"({"n":10,"t":"hé","u":"HÉLLO"})");
  EXPECT_EQ(apply_text(R"({"fields":{"c":{"kind":"compose","parts":[{"kind":"literal","value":"a"},{"kind":"pointer","path":"/none"},{"kind":"literal","value":"b"}],"sep":"-"}}})", "{}"),
            R"({"c":"a--b"})");
  EXPECT_EQ(apply_text(R"({"fields":{"c":{"kind":"compose","parts":[{"kind":"literal","value":{"k":[1,2]}},{"kind":"event_time"},{"kind":"processing_time"}]}}})", "{}"),
            R"({"c":"{\"k\":[1,2]}-542"})");
  EXPECT_EQ(apply_text(R"({"fields":{"c":{"kind":"compose","parts":[{"kind":"compose","parts":[]}]}}})", "{}"),
            "error: compose mapping has no parts");
}

TEST(FieldMappingTest, ReaderErrorsAndRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `fields`"},
      {R"({"fields":{"x":{"kind":"literal"}}})", "missing field `value`"},
      {R"({"fields":{"x":"text"}})", "invalid type: string \"text\", expected internally tagged enum MappingSource"},
      {R"({"fields":{"x":{"kind":"regex"}}})",
       "unknown variant `regex`, expected one of `pointer`, `literal`, `compose`, `event_time`, `processing_time`"},
      {R"({"fields":{"x":["literal",1,2]}})", "invalid length 2, expected struct variant MappingSource::Literal with 1 element"},
      {R"({"fields":[]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& [text, error] : cases) {
    auto m = mapping_from_text(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), error) << text;
  }
  const std::string written =
      R"({"fields":{"fetched_at":{"kind":"event_time"},"summary":{"kind":"compose","parts":[{"kind":"pointer","path":"/title"},{"kind":"literal","value":"draft"}],"sep":" - "},"title":{"kind":"pointer","path":"/title","transform":{"kind":"truncate","max":200}}}})";
  EXPECT_EQ(util::json::dump(to_json(*mapping_from_text(written))), written);
  EXPECT_TRUE(mapping_from_text(R"([{"a":{"kind":"processing_time"}}])"));
}

TEST(SinkTraitsTest, TriggersRegistryAndBuiltins) {
  EXPECT_EQ(trigger_from_json(parse(R"({"done":null})")), SinkTrigger::Done);
  EXPECT_EQ(trigger_from_json(parse(R"("cancelled")")), SinkTrigger::Cancelled);
  EXPECT_FALSE(trigger_from_json(parse(R"("Done")")));
  EXPECT_EQ(as_compact(ActorMcp{"srv", "tool"}), "mcp:srv/tool");
  EXPECT_EQ(as_compact(ActorSystem{}), "system");
  EXPECT_EQ(builtin_partition_key("entity_sink", parse(R"({"__partition":""})")), "");
  EXPECT_FALSE(builtin_partition_key("entity_sink", parse(R"({"__partition":1})")));
  EXPECT_EQ(builtin_partition_key("message_sink", parse(R"({"conversation_id":"","payload_json":{"conversation_id":"c1"}})")), "c1");
  EXPECT_FALSE(builtin_partition_key("message_sink", parse(R"({"payload_json":"{\"conversation_id\":\"c1\"}"})")));
  EXPECT_EQ(builtin_target_schema("kb_sink").at("required"), (bj::array{"url"}));

  struct Named : Sink {
    explicit Named(std::string id) : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    std::string_view display_name() const override { return id_; }
    const bj::value& target_schema() const override { return builtin_target_schema(id_); }
    Criticality criticality() const override { return Criticality::BestEffort; }
    boost::asio::awaitable<std::expected<DeliverOutcome, SinkError>> deliver(const SinkCtx&, bj::value) override {
      co_return Skipped{"test"};
    }
    std::string id_;
  };
  SinkRegistry registry;
  for (const auto& b : builtin_identities()) ASSERT_TRUE(registry.add(std::make_shared<Named>(std::string(b.id))));
  EXPECT_EQ(registry.ids(), (std::vector<std::string>{"aggregator_sink", "entity_sink", "event_sink", "kb_sink",
                                                      "log_sink", "message_sink", "noop_sink"}));
  auto first = registry.get("kb_sink");
  auto dup = registry.add(std::make_shared<Named>("kb_sink"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().debug_text(), "Duplicate(\"kb_sink\")");
  EXPECT_EQ(registry.get("kb_sink"), first);
  EXPECT_EQ(registry.version("kb_sink"), "1.0.0");
  EXPECT_FALSE(registry.version("missing"));
}

}  // namespace
}  // namespace nolva::sink::mapping
