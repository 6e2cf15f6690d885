#include "memory/memory_ops.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "memory_fixture.hpp"

namespace nolva::memory::test {
namespace {

namespace bj = boost::json;
using tools::MemoryOps;

class MemoryOpsTest : public MemoryTest {
 protected:
  agent::tools::ToolResult call(const std::string& items, const std::string& identity = "me") {
    agent::types::AgentContext ctx("conv", identity, nullptr);
    return run_sync(tool_.execute(bj::parse(items), ctx));
  }
  std::string saved_id(const agent::tools::ToolResult& r) {
    const auto at = r.content.find("id=");
    return at == std::string::npos ? "" : r.content.substr(at + 3, 12);
  }
  MemoryOps tool_{store_, model_};
};

TEST_F(MemoryOpsTest, SaveListGetUpdateDeleteInOrder) {
  auto saved = call(R"({"items": [
      {"type": "save", "data": {"name": "tea", "description": "likes green tea",
                                "memory_type": "preference", "content": "Green, no sugar."}},
      {"type": "list"}]})");
  ASSERT_FALSE(saved.is_error) << saved.content;
  const std::string id = saved_id(saved);
  ASSERT_TRUE(id.starts_with("mem_")) << saved.content;
  EXPECT_NE(saved.content.find("[1] - [preference] tea ("), std::string::npos) << saved.content;

  auto got = call(R"({"items": [{"type": "get", "data": {"id": " mem:)" + id + R"( "}}]})");
  ASSERT_FALSE(got.is_error) << got.content;
  EXPECT_TRUE(got.content.starts_with("[0] id: " + id + "\nname: tea\ntype: preference\n"));
  EXPECT_NE(got.content.find("\n\n--- content ---\n---\nname: tea"), std::string::npos);

  // Another identity reaches none of it.
  auto foreign = call(R"({"items": [{"type": "delete", "data": {"id": ")" + id + R"("}}]})", "other");
  EXPECT_TRUE(foreign.is_error);
  EXPECT_EQ(foreign.content, "[0] Error: not found");
  EXPECT_EQ(call(R"({"items": [{"type": "list", "data": {}}]})", "other").content, "[0] (无记忆)");

  auto updated = call(R"({"items": [{"type": "update", "data": {"id": ")" + id +
                      R"(", "name": "tea", "description": "d", "memory_type": "Odd", "body": "b"}},
      {"type": "list", "data": {"memory_type": "project"}}]})");
  ASSERT_FALSE(updated.is_error) << updated.content;
  EXPECT_NE(updated.content.find("[0] 已更新\n[1] - [project] tea"), std::string::npos)
      << updated.content;

  EXPECT_EQ(call(R"({"items": [{"type": "delete", "data": [")" + id + R"("]}]})").content,
            "[0] 已删除");
  EXPECT_EQ(call(R"({"items": [{"type": "get", "data": {"id": ")" + id + R"("}}]})").content,
            "[0] Error: memory id `" + id + "` not found");
}

TEST_F(MemoryOpsTest, BadItemsStopTheCallAtTheirPosition) {
  EXPECT_EQ(call(R"({"nope": 1})").content, "Error: 缺少必填参数 items（数组）");
  EXPECT_EQ(call(R"({"items": []})").content, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"items": [{"type": "list"}, {"type": "Save", "data": {}}]})", "unknown variant `Save`"},
      {R"({"items": [{"type": "list"}, {"type": "save", "data": {"name": "n"}}]})",
       "missing field `description`"},
      {R"({"items": [{"type": "list"}, {"type": "search", "data": ["q", 3, 4]}]})",
       "invalid length 3"},
  };
  for (const auto& [items, part] : cases) {
    const auto r = call(items);
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("[1] Error: 参数无效: ")) << r.content;
    EXPECT_NE(r.content.find(part), std::string::npos) << r.content;
    EXPECT_NE(r.content.find("\n你发送的参数: {"), std::string::npos) << r.content;
  }
}

TEST_F(MemoryOpsTest, SearchFallsBackToKeywordsWhenTheModelSelectsNothing) {
  const auto tea = add("tea", "likes green tea");
  add("code", "writes rust");
  model_->add_send(reply(R"({"selected_memories": ["mem:tea"]})"));
  logging::LogCapture logs;
  auto r = call(R"({"items": [{"type": "search", "data": ["GREEN tea", 3]}]})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, "[0] - [user] tea (" + tea.id + "): likes green tea");
  EXPECT_TRUE(logs.contains("memory_ops.search: LLM selected none — substring fallback matched"));

  model_->add_send(reply(R"({"selected_memories": []})"));
  EXPECT_EQ(call(R"({"items": [{"type": "search", "data": {"query": "coffee"}}]})").content,
            "[0] (无匹配记忆)");
}

TEST_F(MemoryOpsTest, SchemaListsTheSixOperations) {
  const auto schema = tool_.parameters_schema();
  const auto& type = schema.at("properties").at("items").at("items").at("properties").at("type");
  EXPECT_EQ(type.at("enum").as_array().size(), 6u);
  EXPECT_EQ(tool_.name(), "memory_ops");
  EXPECT_EQ(tool_.permission(), agent::tools::ToolPermission::Write);
}

}  // namespace
}  // namespace nolva::memory::test
