#include <gtest/gtest.h>

#include <thread>

#include "inbox/catalog/store.hpp"
#include "inbox/catalog/templates.hpp"
#include "inbox/catalog/validate.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::inbox::catalog {
namespace {

namespace bj = boost::json;
namespace tpl = catalog_templates;

constexpr int64_t kT = 1'700'000'000'000;

bj::value parse(std::string_view text) { return util::json::parse(text)->value; }

NewCatalogEntry simple(std::string type) {
  NewCatalogEntry e;
  e.event_type = std::move(type);
  e.display_name = "Simple";
  e.schema_json = parse(R"({"type":"object","properties":{"id":{"type":"string"},"title":{"type":"string"}}})");
  return e;
}

struct CatalogTest : ::testing::Test {
  nolva::testing::TempDir dir;
  db::DbPool pool = db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  EventCatalog catalog{pool};

  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const CatalogError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(CatalogTest, UpsertVersionsOwnershipAndCache) {
  EXPECT_EQ(catalog.upsert(std::nullopt, simple("sys.a"), kT).version, 1u);
  auto second = catalog.upsert(std::nullopt, simple("sys.a"), kT + 1);
  EXPECT_TRUE(second.updated);
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(refusal([&] { catalog.upsert(std::string("bot"), simple("sys.a"), kT); }),
            "event_catalog: 'sys.a' is owned by None, refusing write from Some(\"bot\")");
  catalog.upsert(std::string("b"), simple("b.x"), kT);
  EXPECT_EQ(refusal([&] { catalog.upsert(std::string("a"), simple("b.x"), kT); }),
            "event_catalog: 'b.x' is owned by Some(\"b\"), refusing write from Some(\"a\")");
  // Two lookups of a row read the database once; unknown types read it every time.
  const auto before = catalog.database_lookups();
  ASSERT_TRUE(catalog.lookup("sys.a"));
  ASSERT_TRUE(catalog.lookup("sys.a"));
  EXPECT_FALSE(catalog.lookup("nope.x"));
  EXPECT_FALSE(catalog.lookup("nope.x"));
  EXPECT_EQ(catalog.database_lookups() - before, 3u);
  catalog.update_renderer("sys.a", "table", std::nullopt, kT + 5);
  auto entry = catalog.lookup("sys.a");
  EXPECT_EQ(entry->default_renderer, "table");
  EXPECT_EQ(entry->version, 2u);
  EXPECT_EQ(refusal([&] { catalog.remove("sys.a", std::string("bot")); }), "agent bot cannot delete sys.a: not the owner");
  EXPECT_FALSE(catalog.remove("unknown.x", std::string("bot")));
  EXPECT_TRUE(catalog.remove("b.x", std::nullopt));
  EXPECT_FALSE(catalog.lookup("b.x"));
}

TEST_F(CatalogTest, ConcurrentLookupsNeverKeepACopyOlderThanAWrite) {
  catalog.upsert(std::nullopt, simple("race.x"), kT);
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) catalog.lookup("race.x");
  });
  for (int i = 0; i < 30; ++i) catalog.upsert(std::nullopt, simple("race.x"), kT + i);
  stop = true;
  reader.join();
  EXPECT_EQ(catalog.lookup("race.x")->version, 31u);
}

TEST_F(CatalogTest, WriteChecksRefuseWithoutWriting) {
  auto bad_kind = simple("k.x");
  bad_kind.kind = "Entity";
  EXPECT_EQ(refusal([&] { catalog.upsert(std::nullopt, bad_kind, kT); }),
            R"(event_catalog.kind 'Entity' invalid; must be one of ["event", "inbox", "entity", "both:inbox+entity", "both:event+entity"])");
  auto typo = simple("k.y");
  typo.identity_fields = std::vector<std::string>{"titel"};
  EXPECT_NE(refusal([&] { catalog.upsert(std::nullopt, typo, kT); }).find("'titel' → did you mean 'title'?"),
            std::string::npos);
  auto widget = simple("k.z");
  widget.card_widget = parse(R"({"kind":"card","children":[{"kind":"field","value":"$.price"}]})");
  EXPECT_EQ(refusal([&] { catalog.upsert(std::nullopt, widget, kT); }),
            "event_catalog.card_widget 节点 card[0] 引用 \"$.price\" 但 schema.properties 没有顶层字段 \"price\" "
            "(agent 凭想象写字段路径的典型错误)");
  auto huge = simple("k.h");
  huge.schema_json = bj::object{{"blob", std::string(kMaxSchemaBytes, 'x')}};
  EXPECT_NE(refusal([&] { catalog.upsert(std::nullopt, huge, kT); }).find("schema_json serialised size"),
            std::string::npos);
  EXPECT_TRUE(catalog.list().empty());
}

TEST(CatalogChecksTest, NamespaceAndSuggestions) {
  EXPECT_TRUE(validate_agent_namespace("shop", "shop.order"));
  EXPECT_EQ(validate_agent_namespace("shop", "shop").error(),
            "event_type 'shop' must be hierarchical (use '<namespace>.<noun>.<verb>')");
  EXPECT_EQ(validate_agent_namespace("shop", "shopping.order").error(),
            "event_type 'shopping.order' must start with the calling agent's id ('shop.')");
  EXPECT_EQ(validate_agent_namespace("shop", "task.shop.x").error(),
            "event_type 'task.shop.x' falls under reserved namespace 'task'; system-level types can only be "
            "registered via register_system");
  EXPECT_EQ(validate_agent_namespace("shop", "").error(), "event_type must not be empty");
  EXPECT_EQ(levenshtein("价格", "价钱"), 1u);
  EXPECT_EQ(closest_match("titel", {"url", "title", "tile"}), "tile");
  EXPECT_FALSE(closest_match("zzzzzz", {"title"}));
  EXPECT_FALSE(closest_match(std::string(300, 'a'), {std::string(300, 'a')}));
  EXPECT_EQ(validate_widget_structure("list_widget", parse(R"("kv")"), nullptr).error(),
            "event_catalog.list_widget 节点 (root) 不是 object");
}

TEST(CatalogDisplayNameTest, Cleanup) {
  EXPECT_EQ(clean_display_name("  「Shop Shop  items」 ", "a.b"), "Shop items");
  EXPECT_EQ(clean_display_name("  ", "bot.price_watch"), "Price Watch");
  EXPECT_EQ(clean_display_name("", "x"), "X");
  EXPECT_EQ(clean_display_name("", ""), "数据集");
  const auto cut = clean_display_name(std::string(50, 'a'), "a.b");
  EXPECT_EQ(cut, std::string(39, 'a') + "…");
}

TEST(CatalogTemplatesTest, MaterialiseAndFailures) {
  EXPECT_EQ(tpl::materialise_template("Review", "a.b", "R", nullptr).error(),
            "unknown template `Review`. Valid: product | article | review | time_series | image_gallery");
  EXPECT_EQ(tpl::materialise_template("time_series", "a.b", "T", bj::object{}).error(),
            "template `time_series` requires override `metric_name`. Pass it in `overrides: { \"metric_name\": \"...\" }`.");
  auto ts = tpl::materialise_template("time_series", "a.b", "T", parse(R"({"metric_name":null})"));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->schema_json.at("properties").at("metric").at("default"), "value");
  auto product = tpl::materialise_template("product", "a.p", "商品", parse(R"({"identity_field":"url"})"));
  ASSERT_TRUE(product);
  EXPECT_EQ(util::json::dump(product->schema_json.at("required")), R"(["url","title"])");
  EXPECT_EQ(product->detail_widget->at("children").at(0).at("label"), "商品");
  EXPECT_EQ(product->schema_json.at("properties").as_object().begin()->key(), "sku");
  auto review = tpl::materialise_template(
      "review", "a.r", "R", parse(R"({"extra_fields":{"rating":{"type":"integer"},"zz":{"type":"string"}}})"));
  const auto& props = review->schema_json.at("properties").as_object();
  EXPECT_EQ(util::json::dump(props.at("rating")), R"({"type":"integer"})");
  EXPECT_EQ(std::next(props.begin(), 2)->key(), "rating");
  EXPECT_EQ((props.end() - 1)->key(), "zz");
}

TEST_F(CatalogTest, EveryTemplatePassesTheWriteChecks) {
  for (const auto& t : tpl::templates()) {
    auto e = tpl::materialise_template(t.name, "bot." + std::string(t.name), "X", parse(R"({"metric_name":"p"})"));
    ASSERT_TRUE(e) << t.name;
    auto r = catalog.register_agent("bot", *e, kT);
    EXPECT_EQ(r.version, 1u) << t.name;
    auto stored = catalog.lookup("bot." + std::string(t.name));
    EXPECT_EQ(stored->kind, "entity");
    EXPECT_EQ(stored->owner_agent, "bot");
  }
  auto empty_id = tpl::materialise_template("product", "bot.e", "X", parse(R"({"identity_field":""})"));
  EXPECT_EQ(refusal([&] { catalog.register_agent("bot", *empty_id, kT); }),
            "event_catalog.identity_fields contains an empty string");
  EXPECT_EQ(refusal([&] { catalog.register_agent("", *empty_id, kT); }),
            "register_agent requires a non-empty owner_agent");
}

TEST_F(CatalogTest, PatchNeedsAcknowledgementsAndTheCurrentVersion) {
  catalog.register_agent("bot", simple("bot.p"), kT);
  PatchRequest req;
  req.owner = "bot";
  req.event_type = "bot.p";
  req.base_version = 1;
  req.patch.identity_fields = std::vector<std::string>{"id"};
  req.patch.kind = "entity";
  const auto text = refusal([&] { catalog.patch_agent(req, kT + 1); });
  EXPECT_TRUE(text.starts_with(
      "patch_agent rejected — missing acknowledged_risks: [IdentityChangeBreaksOldEntities, "
      "KindChangeBreaksSinkBindings]. \nWhy each is needed:\n  - [IdentityChangeBreaksOldEntities] identity_fields "
      "changed from [] to [\"id\"]"))
      << text;
  req.acknowledged_risks = {RiskAck::KindChangeBreaksSinkBindings, RiskAck::IdentityChangeBreaksOldEntities};
  req.dry_run = true;
  auto dry = catalog.patch_agent(req, kT + 1);
  EXPECT_FALSE(dry.persisted);
  EXPECT_EQ(catalog.lookup("bot.p")->version, 1u);
  req.dry_run = false;
  auto done = catalog.patch_agent(req, kT + 2);
  EXPECT_TRUE(done.persisted);
  EXPECT_EQ(done.version_after, 2u);
  EXPECT_EQ(done.changed_fields, (std::vector<std::string>{"kind", "identity_fields"}));
  EXPECT_EQ(catalog.lookup("bot.p")->identity_fields, std::vector<std::string>{"id"});
  EXPECT_TRUE(refusal([&] { catalog.patch_agent(req, kT + 3); }).starts_with("patch_agent: base_version mismatch"));
  req.owner = "other";
  EXPECT_TRUE(refusal([&] { catalog.patch_agent(req, kT + 3); }).starts_with("agent 'other' cannot patch 'bot.p'"));
}

TEST_F(CatalogTest, DamagedColumnsReadAsAbsent) {
  catalog.upsert(std::nullopt, simple("d.x"), kT);
  pool.get()->execute(
      "UPDATE event_catalog SET schema_json = 'x', identity_fields = '{}', card_widget = 'nope' WHERE event_type = 'd.x'");
  catalog.invalidate("d.x");
  auto e = catalog.lookup("d.x");
  EXPECT_TRUE(e->schema_json.is_null());
  EXPECT_FALSE(e->identity_fields);
  EXPECT_FALSE(e->card_widget);
  const auto json = to_json(*e);
  EXPECT_FALSE(json.contains("kind"));
  EXPECT_EQ(json.size(), 8u);
}

TEST_F(CatalogTest, SearchMatchesTermsAsLikePatterns) {
  auto a = simple("s.alpha");
  a.description = "first thing";
  catalog.upsert(std::nullopt, a, kT);
  auto b = simple("s.beta");
  b.hint_skill_md = "second";
  catalog.upsert(std::nullopt, b, kT);
  SearchQuery q;
  q.terms = {"alpha", "second"};
  EXPECT_TRUE(catalog.search(q).empty());
  q.match_any = true;
  EXPECT_EQ(catalog.search(q).size(), 2u);
  q.terms = {"s._eta"};
  EXPECT_EQ(catalog.search(q).size(), 1u);
  q.terms = {};
  q.limit = 0;
  EXPECT_EQ(catalog.search(q).size(), 1u);
}

}  // namespace
}  // namespace nolva::inbox::catalog

namespace nolva::inbox::catalog {
namespace {

struct BindingsTest : ::testing::Test {
  nolva::testing::TempDir dir;
  db::DbPool pool = db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  EventCatalog catalog{pool};

  BindingsTest() {
    NewCatalogEntry e;
    e.event_type = "b.x";
    e.display_name = "B";
    catalog.upsert(std::nullopt, e, 1);
  }
  static UpsertSinkBinding binding(std::string sink) {
    return UpsertSinkBinding{std::move(sink), "=1.0.0", {sink::SinkTrigger::Done}, {}, std::nullopt};
  }
  std::string column() {
    return *pool.get()->query_scalar<std::string>("SELECT sink_bindings FROM event_catalog WHERE event_type = 'b.x'");
  }
};

TEST_F(BindingsTest, UpsertOrderOutcomesAndProtection) {
  EXPECT_EQ(catalog.upsert_binding("b.x", binding("log_sink"), "agent:a", 10), (std::pair<std::size_t, bool>{1, false}));
  EXPECT_EQ(catalog.upsert_binding("b.x", binding("event_sink"), "system:seed", 11), (std::pair<std::size_t, bool>{2, false}));
  EXPECT_EQ(column(),
            R"([{"sink_id":"event_sink","sink_version":"=1.0.0","mapping":{"fields":{}},"trigger":["done"],"enabled":true,)"
            R"("consecutive_failures":0,"created_by":"system:seed","created_at":11,"updated_by":"system:seed","updated_at":11},)"
            R"({"sink_id":"log_sink","sink_version":"=1.0.0","mapping":{"fields":{}},"trigger":["done"],"enabled":true,)"
            R"("consecutive_failures":0,"created_by":"agent:a","created_at":10,"updated_by":"agent:a","updated_at":10}])");
  EXPECT_TRUE(catalog.record_delivery_outcome("b.x", "log_sink", OutcomeFailure{{"boom", "Transient", 12}}, "system", 12));
  EXPECT_TRUE(catalog.record_delivery_outcome("b.x", "log_sink", OutcomeAutoDisable{{"off", "Permanent", 13}}, "system", 13));
  auto list = catalog.list_sink_bindings("b.x");
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[1].consecutive_failures, 1u);
  EXPECT_EQ(list[1].last_error->message, "off");
  EXPECT_THROW(catalog.remove_binding("b.x", "event_sink", "agent:a"), CatalogError);
  EXPECT_EQ(catalog.remove_binding("b.x", "log_sink", "agent:a"), (std::pair<std::size_t, bool>{1, true}));
  EXPECT_EQ(catalog.lookup("b.x")->version, 1u);
  EXPECT_EQ(catalog.list_all_bindings().size(), 1u);
  EXPECT_THROW(catalog.upsert_binding("nope.x", binding("log_sink"), "agent:a", 1), CatalogError);
}

TEST_F(BindingsTest, DamagedColumnIsNeverOverwritten) {
  catalog.upsert_binding("b.x", binding("log_sink"), "agent:a", 10);
  pool.get()->execute("UPDATE event_catalog SET sink_bindings = '[{\"sink_id\":' WHERE event_type = 'b.x'");
  EXPECT_TRUE(catalog.list_sink_bindings("b.x").empty());
  EXPECT_THROW(catalog.upsert_binding("b.x", binding("kb_sink"), "agent:a", 11), CatalogError);
  EXPECT_THROW(catalog.record_delivery_outcome("b.x", "log_sink", OutcomeSuccess{}, "system", 12), CatalogError);
  EXPECT_EQ(column(), "[{\"sink_id\":");
}

}  // namespace
}  // namespace nolva::inbox::catalog
