#include "inbox/service.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "util/json.hpp"
#include "ws/manager.hpp"
#include "ws/message.hpp"

namespace nolva::inbox::service {
namespace {

namespace bj = boost::json;
constexpr int64_t kT = 1'700'000'000'000;

struct CountingObserver : InboxDeliveryObserver {
  std::vector<bool> seen;
  bool throws = false;
  void on_delivered(const DeliveryNotice& n) override {
    seen.push_back(n.is_new);
    if (throws) throw std::runtime_error("observer broke");
  }
};

struct InboxServiceTest : ::testing::Test {
  nolva::testing::TempDir dir;
  db::DbPool pool = db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue);
  std::shared_ptr<catalog::EventCatalog> cat = std::make_shared<catalog::EventCatalog>(pool);
  std::shared_ptr<store::InboxStore> st = std::make_shared<store::InboxStore>(pool);
  std::shared_ptr<ws::WsManager> hub = std::make_shared<ws::WsManager>();
  ws::Receiver rx = hub->subscribe("global");

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = rx.try_receive()) out.push_back(m->to_json_text());
    return out;
  }

  InboxDelivery delivery(DeliverySource source, std::string payload = R"({"a":1})") {
    InboxDelivery d;
    d.event_type = "bot.note";
    d.title = "Note";
    d.source = std::move(source);
    d.payload = util::json::parse(payload)->value;
    return d;
  }
};

TEST_F(InboxServiceTest, SourcesRenderersAndMessages) {
  auto failing = std::make_shared<CountingObserver>();
  failing->throws = true;
  auto counting = std::make_shared<CountingObserver>();
  auto svc = InboxService(cat, st, hub).with_observer(failing).with_observer(counting);
  auto first = svc.deliver(delivery(SourceAgent{"bot"}), kT);
  EXPECT_TRUE(first.is_new);
  EXPECT_FALSE(first.catalog_version);
  auto row = st->get(first.id);
  EXPECT_EQ(row->source_agent, "bot");
  EXPECT_EQ(row->renderer_hint, "json-fallback");
  auto again = svc.deliver(delivery(SourceSystem{"event_sink"}), kT + 10'000);
  EXPECT_EQ(again.id, first.id);
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(counting->seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(failing->seen.size(), 2u);
  auto messages = drain();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], fmt::format(R"({{"type":"InboxItemAdded","payload":{{"id":"{}","eventType":"bot.note",)"
                                     R"("sourceAgent":"bot","title":"Note","priority":0,"catalogVersion":null,)"
                                     R"("createdAt":{},"isNew":true}}}})",
                                     first.id, kT));
  EXPECT_TRUE(messages[1].starts_with(R"({"type":"InboxItemUpdated","payload":{"id":")"));
  EXPECT_TRUE(svc.mark_read(first.id, kT + 20));
  EXPECT_FALSE(svc.mark_read(first.id, kT + 21));
  messages = drain();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(R"("state":"read","readAt":)"), std::string::npos);
  svc.notify_catalog_changed("bot.note", std::nullopt, true);
  EXPECT_EQ(drain().at(0),
            R"({"type":"InboxCatalogChanged","payload":{"eventType":"bot.note","version":null,"deleted":true}})");
}

TEST_F(InboxServiceTest, CatalogGivesRendererAndVersion) {
  catalog::NewCatalogEntry e;
  e.event_type = "bot.note";
  e.display_name = "Note";
  e.default_renderer = "card";
  cat->upsert(std::nullopt, e, kT);
  InboxService svc(cat, st);  // no hub: messages are dropped, storing still happens
  auto r = svc.deliver(delivery(SourceUser{}), kT);
  EXPECT_EQ(r.catalog_version, 1u);
  EXPECT_EQ(st->get(r.id)->renderer_hint, "card");
  EXPECT_EQ(st->get(r.id)->source_agent, "user");
  EXPECT_TRUE(svc.mark_acted(r.id, "user:me", kT + 1));
  EXPECT_EQ(st->unread_count(), 0u);
}

TEST(DeliveryReaderTest, RequiredFieldsAndPriority) {
  auto read = [](std::string_view text, bool payload_required) {
    return delivery_from_json(util::json::parse(text)->value, payload_required);
  };
  EXPECT_EQ(read(R"({"title":"t"})", false).error(), "missing field `event_type`");
  EXPECT_EQ(read(R"({"event_type":"a.b","title":"t"})", true).error(), "missing field `payload`");
  auto ok = read(R"({"event_type":"a.b","title":"t","priority":2,"summary":null})", false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->payload.is_null());
  EXPECT_EQ(ok->priority, 2);
  EXPECT_FALSE(read(R"({"event_type":"a.b","title":"t","priority":256})", false));
  EXPECT_FALSE(read(R"({"event_type":"a.b","title":"t","priority":1.5})", false));
}

}  // namespace
}  // namespace nolva::inbox::service
