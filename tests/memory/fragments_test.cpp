#include "memory/fragments.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"

namespace nolva::memory::fragments {
namespace {

struct Expected {
  std::string name, description, type, body;
};

TEST(MemoryFragments, AnswersBecomeFragmentsOrNothing) {
  struct Case {
    std::string label;
    std::string answer;
    std::vector<Expected> want;
  };
  const std::vector<Case> cases = {
      {"prose and a json fence",
       "Here you go:\n```json\n[{\"name\": \"tea\", \"type\": \"user\", \"body\": \"likes tea\"}]\n```",
       {{"tea", "", "user", "likes tea"}}},
      {"empty array", "[]", {}},
      {"no brackets", "Nothing worth remembering.", {}},
      {"lone object", "{\"name\": \"a\", \"body\": \"b\"}", {}},
      {"object before the array",
       "{\"x\": 1} then [{\"name\": \"n\", \"body\": \"b\", \"description\": \"d\"}]",
       {{"n", "d", "project", "b"}}},
      {"content for body, bad body dropped",
       R"([{"name": "a", "content": "c"}, {"name": "b", "body": 5, "content": "x"}, {"name": "", "body": "y"}])",
       {{"a", "", "project", "c"}}},
      {"cut off", "[{\"name\": \"a\", \"body\": \"b\"}", {}},
  };
  for (const auto& c : cases) {
    const auto got = parse_memory_fragments(c.answer);
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.label;
      EXPECT_EQ(got[i].description, c.want[i].description) << c.label;
      EXPECT_EQ(got[i].type, c.want[i].type) << c.label;
      EXPECT_EQ(got[i].body, c.want[i].body) << c.label;
    }
  }
}

TEST(MemoryFragments, ABrokenObjectIsSalvagedFieldByFieldAndTheOthersKept) {
  logging::LogCapture logs;
  const std::string answer =
      "[{\"name\": \"one\", \"body\": \"b1\"},\n"
      " {\"name\": \"two\", \"type\": \"business\", \"body\": \"he said \"hi\" there\"},\n"
      " {\"name\": \"three\", \"body\": \"b3\"}]";
  const auto got = parse_memory_fragments(answer);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].name, "two");
  EXPECT_EQ(got[1].body, "he said ");
  EXPECT_EQ(got[1].type, "business");
  EXPECT_TRUE(logs.contains("memory_extract: partial recovery via field-level salvage"));
  EXPECT_TRUE(logs.contains("memory_extract: fragments parsed via per-object salvage recovered=3"));

  logging::LogCapture dropped;
  const auto one = parse_memory_fragments(
      "[{\"name\": \"ok\", \"body\": \"b\"}, {\"body\": \"x \"y\" z\"}]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(dropped.contains("dropped_name=<no name field>"));
}

TEST(MemoryFragments, SalvagedFieldsAreCutToTheirLimits) {
  const std::string candidate = "{\"name\": \"" + std::string(300, 'n') + "\", \"text\": \"" +
                                std::string(9000, 'b') + "\"";
  const auto o = partial_recover_object(candidate);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->at("name").as_string().size(), kNameMaxChars);
  EXPECT_EQ(o->at("body").as_string().size(), kBodyMaxChars);
  EXPECT_EQ(o->at("type").as_string(), "project");
  EXPECT_FALSE(partial_recover_object("{\"name\": \"only a name\"}"));
}

TEST(MemoryFragments, TheKindIsMappedByExactText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"preference", "preference"}, {"Project", "project"}, {"", "project"},
      {"User", "project"},          {"business", "business"}};
  for (const auto& [type, stored] : cases) {
    const auto m = to_new_memory({"n", "d", type, "b"}, "me");
    EXPECT_EQ(db::memories::memory_type_text(m.memory_type), stored) << type;
    EXPECT_EQ(m.identity_id, "me");
  }
}

}  // namespace
}  // namespace nolva::memory::fragments
