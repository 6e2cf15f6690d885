#include "agent/definitions/conversation_kind.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/definitions/conversation_kind_registry.hpp"
#include "log/logging.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::agent::conversation_kind {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmallest =
    R"({"id":"k","display_name":"K","when_to_use":"w","lifecycle":{"retention_days":3},)"
    R"("replay":{"strategy":"full"},"compaction":{"trigger":{},"strategy":"none","keep_last_n":2}})";

std::string kind_json(const std::string& id, const std::string& replay,
                      std::uint32_t retention = 3) {
  return R"({"id":")" + id + R"(","display_name":"K","when_to_use":"w","lifecycle":)" +
         R"({"retention_days":)" + std::to_string(retention) + R"(},"replay":)" + replay +
         R"(,"compaction":{"trigger":{"turn_threshold":4},"strategy":"rolling_summary",)" +
         R"("keep_last_n":2}})";
}

TEST(ConversationKindRecord, SmallestKindReadsWithDefaultsAndWritesTwelveKeys) {
  auto kind = json::read_text<ConversationKind>(kSmallest);
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(util::json::to_json_text(*kind),
            R"({"id":"k","version":1,"display_name":"K","when_to_use":"w","when_not_to_use":null,)"
            R"("examples":[],"preconditions":{"peer_kind":null,"needs_retention":false},)"
            R"("lifecycle":{"retention_days":3,"archive_after_idle_days":null},)"
            R"("replay":{"strategy":"full","window_size":null,"always_include_kinds":[]},)"
            R"("compaction":{"trigger":{"token_threshold":null,"turn_threshold":null},)"
            R"("strategy":"none","keep_last_n":2},)"
            R"("event_emission":{"on_user_message":null,"on_assistant_reply":null},)"
            R"("ui":{"show_tool_use":true,"show_summary":null}})");
  EXPECT_TRUE(kind->validate());
}

TEST(ConversationKindRecord, ReadErrorsAndValidation) {
  struct Case {
    std::string json;
    std::string read_error;  // empty: reads
    std::string validate_error;
  };
  const Case cases[] = {
      {R"({"id":"k","display_name":"K","when_to_use":"w","replay":{"strategy":"full"},)"
       R"("compaction":{"trigger":{},"strategy":"none","keep_last_n":2}})",
       "missing field `lifecycle`", ""},
      {R"({"id":"k","display_name":"K","when_to_use":"w","lifecycle":{"retention_days":3},)"
       R"("replay":{"strategy":"full"},"compaction":{"trigger":{},"strategy":"none"}})",
       "missing field `keep_last_n`", ""},
      {kind_json("k", R"({"strategy":"Window"})"),
       "unknown variant `Window`, expected one of `full`, `window`, `summary_only`", ""},
      {kind_json("k", R"({"strategy":"full","strategy":"full"})"), "duplicate field `strategy`",
       ""},
      {kind_json("k", R"({"strategy":"full"})", 0) + "x", "trailing characters", ""},
      {kind_json("k", R"({"strategy":{"window":null}})"), "",
       "ConversationKind 'k': replay.strategy=Window requires replay.window_size"},
      {kind_json("k", R"({"strategy":"summary_only"})"), "",
       "ConversationKind 'k': replay.strategy=SummaryOnly requires replay.window_size"},
      {kind_json("  ", R"({"strategy":"window"})"), "", "ConversationKind.id is required"},
      {kind_json("k", R"({"strategy":"window","window_size":0})"), "", ""},
  };
  for (const auto& c : cases) {
    auto kind = json::read_text<ConversationKind>(c.json);
    if (!c.read_error.empty()) {
      ASSERT_FALSE(kind) << c.json;
      EXPECT_NE(kind.error().find(c.read_error), std::string::npos) << kind.error();
      continue;
    }
    ASSERT_TRUE(kind) << kind.error();
    const auto ok = kind->validate();
    if (c.validate_error.empty()) {
      EXPECT_TRUE(ok) << c.json;
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error(), c.validate_error);
    }
  }
}

TEST(ConversationKindRecord, MergeTakesWholeSectionsAndSummaryLeavesThemOut) {
  auto kind = json::read_text<ConversationKind>(
                  kind_json("k", R"({"strategy":"full","always_include_kinds":["summary"]})"))
                  .value();
  const auto plain = kind.merge(nullptr);
  EXPECT_EQ(plain.kind_id, "k");
  EXPECT_EQ(plain.replay, kind.replay);

  ConversationOverrides o;
  o.replay = ReplayPolicy{ReplayStrategy::Window, std::nullopt, {}};
  const auto merged = kind.merge(&o);
  EXPECT_EQ(merged.replay, *o.replay);  // always_include_kinds is not carried over
  EXPECT_EQ(merged.compaction, kind.compaction);
  EXPECT_EQ(plain.apply_overrides(o), merged);
  EXPECT_EQ(merged.apply_overrides(o), merged);
  EXPECT_EQ(plain.apply_overrides(ConversationOverrides{}), plain);

  EXPECT_EQ(util::json::dump(kind.to_summary()),
            R"({"id":"k","version":1,"display_name":"K","when_to_use":"w","when_not_to_use":null,)"
            R"("examples":[],"preconditions":{"peer_kind":null,"needs_retention":false}})");
}

TEST(ConversationKindRegistry, BuiltinKindsAndFrozenAiChat) {
  logging::LogCapture logs;
  const auto reg = ConversationKindRegistry::load({});
  std::vector<std::string> ids;
  for (const auto& s : reg->list_summaries()) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"ai_chat", "customer_service", "subagent_slot"}));
  EXPECT_TRUE(logs.contains("ConversationKindRegistry built total=3"));
  EXPECT_FALSE(logs.contains("Failed to parse builtin ConversationKind"));

  const auto [version, text] = reg->resolve("ai_chat", nullptr)->freeze();
  EXPECT_EQ(version, 1);
  EXPECT_EQ(text,
            R"({"kind_id":"ai_chat","kind_version":1,)"
            R"("lifecycle":{"retention_days":90,"archive_after_idle_days":30},)"
            R"("replay":{"strategy":"full","window_size":null,"always_include_kinds":["summary"]},)"
            R"("compaction":{"trigger":{"token_threshold":80000,"turn_threshold":100},)"
            R"("strategy":"rolling_summary","keep_last_n":20},)"
            R"("event_emission":{"on_user_message":null,"on_assistant_reply":null},)"
            R"("ui":{"show_tool_use":true,"show_summary":"collapsed"}})");
  const auto back = EffectiveConversationConfig::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->freeze().second, text);

  const auto slot = reg->get("subagent_slot");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->replay.window_size, 10u);
  EXPECT_EQ(reg->get("customer_service")->event_emission.on_user_message, "customer.message");
  EXPECT_FALSE(reg->resolve("", nullptr));
}

TEST(ConversationKindRegistry, FrozenConfigurationOutlivesAChangeOfTheKindFile) {
  testing::TempDir dir;
  std::ofstream(dir / "mine.json") << kind_json("ai_chat", R"({"strategy":"full"})", 5);
  const auto frozen = ConversationKindRegistry::load({dir.path()})->resolve("ai_chat", nullptr);
  ASSERT_TRUE(frozen);
  const std::string stored = frozen->freeze().second;

  std::ofstream(dir / "mine.json", std::ios::trunc)
      << kind_json("ai_chat", R"({"strategy":"window","window_size":4})", 999);
  const auto changed = ConversationKindRegistry::load({dir.path()})->resolve("ai_chat", nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->lifecycle.retention_days, 999u);

  const auto reread = EffectiveConversationConfig::from_json(stored);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, *frozen);
  EXPECT_EQ(reread->lifecycle.retention_days, 5u);
}

TEST(ConversationKindRegistry, UserDirectoryRules) {
  testing::TempDir root;
  logging::LogCapture logs;
  const fs::path a = root / "a";
  const fs::path b = root / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "one.json") << kind_json("new_kind", R"({"strategy":"full"})", 1);
  std::ofstream(b / "two.json") << kind_json("new_kind", R"({"strategy":"full"})", 2);
  std::ofstream(b / "caps.JSON") << kind_json("caps", R"({"strategy":"full"})");
  std::ofstream(b / "x.json.bak") << kind_json("bak", R"({"strategy":"full"})");
  std::ofstream(b / "bad.json") << kind_json("bad", R"({"strategy":"window"})");
  std::ofstream(root / "plain") << "x";
  const auto reg = ConversationKindRegistry::load({a, b, root / "missing", root / "plain"});
  EXPECT_EQ(reg->get("new_kind")->lifecycle.retention_days, 2u);
  EXPECT_EQ(reg->get("caps"), nullptr);
  EXPECT_EQ(reg->get("bak"), nullptr);
  EXPECT_EQ(reg->get("bad"), nullptr);
  EXPECT_TRUE(
      logs.contains("id=new_kind version=1 dir=" + b.string() + " overriding_builtin=true"));
  EXPECT_TRUE(logs.contains("Skipping invalid conversation_kind JSON"));
  EXPECT_TRUE(logs.contains("requires replay.window_size"));
  EXPECT_TRUE(logs.contains("Failed to read conversation_kind dir"));
  EXPECT_EQ(reg->list_summaries().size(), 4u);
}

TEST(EffectiveConversationConfig, ReaderNamesTheFirstMissingKey) {
  EXPECT_EQ(EffectiveConversationConfig::from_json("{}").error(), "missing field `kind_id`");
  const auto reg = ConversationKindRegistry::load({});
  std::string text = reg->resolve("subagent_slot", nullptr)->freeze().second;
  const std::string without_ui = text.substr(0, text.find(",\"ui\"")) + "}";
  EXPECT_EQ(EffectiveConversationConfig::from_json(without_ui).error(), "missing field `ui`");
  const std::string extra = "{\"zzz\":1," + text.substr(1);
  const auto read = EffectiveConversationConfig::from_json(extra);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->freeze().second, text);
}

}  // namespace
}  // namespace nolva::agent::conversation_kind

namespace nolva::agent::conversation_kind {
namespace {

TEST(ConversationKindRegistry, GlobalKeepsWhateverWasBuiltFirst) {
  testing::TempDir dir;
  std::ofstream(dir / "k.json") << kind_json("late_kind", R"({"strategy":"full"})");
  const auto first = registry::global();
  // Built with the built-ins alone: a later initialiser with directories gets the same registry.
  const auto second = registry::global_with_dirs({dir.path()});
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->get("late_kind"), nullptr);
  EXPECT_EQ(second->list_summaries().size(), 3u);
}

}  // namespace
}  // namespace nolva::agent::conversation_kind
