#include "commands/catalog/catalog_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/command_harness.hpp"
#include "db/pool.hpp"
#include "inbox/catalog/store.hpp"

namespace nolva::commands::catalog {
namespace {

using inbox::catalog::EventCatalog;
using inbox::catalog::NewCatalogEntry;

NewCatalogEntry entry(std::string type) {
  NewCatalogEntry e;
  e.event_type = std::move(type);
  e.display_name = "Entry";
  e.schema_json = boost::json::parse(R"({"type":"object","properties":{"id":{"type":"string"}}})");
  e.card_widget = boost::json::parse(R"({"kind":"card","children":[{"kind":"field","value":"$.id"}]})");
  return e;
}

class CatalogCommands : public ::testing::Test {
 protected:
  CatalogCommands() {
    register_commands(h.registry, [this] { return mounted ? catalog : nullptr; });
    catalog->upsert(std::nullopt, entry("sys.b"), 1);
    catalog->register_agent("bot", entry("bot.a"), 2);
  }
  std::string types(const std::string& args) {
    const auto answer = h.call("catalog_list_all", args);
    if (!answer.starts_with("ok:")) return answer;
    std::string out;
    const auto list = boost::json::parse(answer.substr(3));
    for (const auto& e : list.as_array())
      out += std::string(e.at("event_type").as_string()) + " ";
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<EventCatalog> catalog = std::make_shared<EventCatalog>(
      db::DbPool::open((dir / "queue.db").string(), db::PoolScope::Queue));
  bool mounted = true;
  testing::CommandHarness h;
};

TEST_F(CatalogCommands, ListReadAndDeleteByExactEventType) {
  EXPECT_EQ(types("{}"), "bot.a sys.b ");
  EXPECT_EQ(types(R"({"owner":null})"), "bot.a sys.b ");
  EXPECT_EQ(types(R"({"owner":"bot"})"), "bot.a ");
  EXPECT_EQ(types(R"({"owner":"nobody"})"), "");

  const auto got = h.call("entity_get_channel", R"({"channelId":"bot.a"})");
  ASSERT_TRUE(got.starts_with("ok:")) << got;
  const auto channel = boost::json::parse(got.substr(3));
  EXPECT_EQ(channel.at("card_widget").at("children").at(0).at("value"), "$.id");
  for (const char* other : {"BOT.A", " bot.a"}) {
    EXPECT_EQ(h.call("entity_get_channel", std::string(R"({"channelId":")") + other + "\"}"),
              std::string("err:channel '") + other + "' not found");
  }

  // The desktop deletes for its user: another owner's entry and a system entry go too,
  // and a deleted entry read before is not served from the cache afterwards.
  EXPECT_EQ(h.call("catalog_delete", R"({"eventType":"bot.a"})"), "ok:true");
  EXPECT_EQ(h.call("catalog_delete", R"({"eventType":"bot.a"})"), "ok:false");
  EXPECT_EQ(h.call("entity_get_channel", R"({"channelId":"bot.a"})"),
            "err:channel 'bot.a' not found");
  EXPECT_EQ(h.call("catalog_delete", R"({"eventType":"sys.b"})"), "ok:true");
  EXPECT_EQ(types("{}"), "");

  mounted = false;
  EXPECT_EQ(h.call("catalog_list_all"), "err:no account is signed in");
}

}  // namespace
}  // namespace nolva::commands::catalog
