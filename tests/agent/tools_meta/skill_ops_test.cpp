#include "agent/tools/meta/skill_ops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

namespace nolva::agent::tools::meta {
namespace {

namespace bj = boost::json;
const skills::SkillRegistry& registry() { return skills::global(); }

ToolResult call(const std::string& json, std::optional<bj::value> skills) {
  SkillOps tool;
  AgentContext ctx("c1", "me", nullptr);
  if (skills) ctx.metadata["skills"] = *skills;
  boost::asio::io_context io;
  auto f =
      boost::asio::co_spawn(io, execute_tool(tool, bj::parse(json), ctx), boost::asio::use_future);
  io.run();
  return f.get();
}

std::string items(const std::string& inner) { return R"({"items":[)" + inner + "]}"; }

TEST(SkillOps, ListShowsExactlyWhatTheWhitelistAdmits) {
  const auto two =
      call(items(R"({"type":"list"})"), bj::parse(R"(["web-automation",3,"approval","nope"])"));
  ASSERT_FALSE(two.is_error) << two.content;
  EXPECT_TRUE(two.content.starts_with("[0] 可用 skills（按需 `read`）：\n- `approval` — "))
      << two.content;
  EXPECT_NE(two.content.find("\n- `web-automation` — "), std::string::npos);
  EXPECT_EQ(std::count(two.content.begin(), two.content.end(), '\n'), 2);

  const auto all = call(items(R"({"type":"list"})"), bj::parse(R"(["*"])"));
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.content.begin(), all.content.end(), '\n')),
            registry().skills().size());

  for (const auto& none : {std::optional<bj::value>{}, std::optional<bj::value>(bj::value("*"))}) {
    EXPECT_EQ(call(items(R"({"type":"list"})"), none).content,
              "[0] (本 agent 无任何业务 skill 可用；只能基于 sys prompt 中的 core 段直接回答)");
  }
  EXPECT_EQ(call(R"({"items":[]})", std::nullopt).content, "");
}

TEST(SkillOps, ReadAppliesTheWhitelistButNotToCoreDocuments) {
  const auto wl = bj::parse(R"(["web-automation"])");
  const auto core1 = call(items(R"({"type":"read","data":{"skill_id":"core/safety-rules"}})"), {});
  const auto core2 =
      call(items(R"({"type":"read","data":{"skill_id":"core/safety-rules.md"}})"), {});
  EXPECT_FALSE(core1.is_error);
  EXPECT_TRUE(core1.content.starts_with(
      "[0] skill: core/safety-rules.md（协议文档，所有 agent 可读）\n\n"));
  EXPECT_EQ(core1.content, core2.content);

  const auto refused = call(items(R"({"type":"read","data":{"skill_id":"approval"}})"), {});
  EXPECT_EQ(
      refused.content,
      "Error: [0] skill 'approval' 对当前 agent 不可见或不存在；可用：[(空)]。请先 list 确认。");

  const auto read = call(items(R"({"type":"read","data":{"skill_id":"web-automation"}})"), wl);
  EXPECT_EQ(read.content, "[0] " + *registry().render_for_read("web-automation"));

  const auto& subdocs = registry().skills().at("web-automation").subdocs;
  ASSERT_FALSE(subdocs.empty());
  const auto routed = call(
      items(R"({"type":"read","data":{"skill_id":"web-automation/)" + subdocs.front() + R"("}})"),
      wl);
  EXPECT_EQ(routed.content, read.content);

  const auto hinted = call(items(R"({"type":"read","data":{"skill_id":"webautomation"}})"), wl);
  EXPECT_EQ(hinted.content,
            "Error: [0] skill 'webautomation' 对当前 agent 不可见或不存在；可用：[web-automation]。"
            "提示：是不是想 read `web-automation`？（注意 skill_id 不是工具名——`subagent_ops` "
            "这种是工具，`subagent-dispatch` 才是 skill。）请先 list 确认。");
  const auto no_hint = call(items(R"({"type":"read","data":{"skill_id":"subagent_ops"}})"),
                            bj::parse(R"(["subagent-dispatch"])"));
  EXPECT_EQ(no_hint.content.find("提示"), std::string::npos) << no_hint.content;

  const auto subdoc_hint =
      call(items(R"({"type":"read","data":{"skill_id":")" + subdocs.front() + R"("}})"), wl);
  EXPECT_NE(subdoc_hint.content.find("提示：`" + subdocs.front() +
                                     "` 不是独立 skill，而是 "
                                     "`web-automation` 的子文档"),
            std::string::npos)
      << subdoc_hint.content;
}

TEST(SkillOps, FirstFailingItemAnswersAlone) {
  const auto r = call(items(R"({"type":"list"},{"type":"read","data":{"skill_id":"approval"}},
                               {"type":"show","data":{"id":"skill:feedback"}})"),
                      bj::parse(R"(["approval"])"));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Error: [2] skill `feedback` not visible to this agent (not in whitelist)");
}

TEST(SkillOps, GrepAndShowKeepToVisibleSkills) {
  const auto wl = bj::parse(R"(["web-automation"])");
  const auto& body = registry().skills().at("web-automation").body;
  const auto n = std::count(body.begin(), body.end(), '\n') + 1;

  const auto window =
      call(items(R"({"type":"show","data":{"id":" skill:web-automation#+5","window":0}})"), wl);
  EXPECT_TRUE(
      window.content.starts_with(fmt::format("[0] skill: web-automation (lines 5-6 of {})\n\n", n)))
      << window.content;
  const auto past_end = call(items(R"({"type":"show","data":{"id":"web-automation#99999"}})"), wl);
  EXPECT_TRUE(past_end.content.starts_with(
      fmt::format("[0] skill: web-automation (lines {}-{} of {})", n - 10, n, n)))
      << past_end.content;
  const auto whole = call(items(R"({"type":"show","data":{"id":"skill:web-automation#x"}})"), wl);
  EXPECT_TRUE(whole.content.starts_with("[0] skill: web-automation\nname: "));

  const auto scoped =
      call(items(R"({"type":"grep","data":{"pattern":"the","scope":"approval"}})"), wl);
  EXPECT_EQ(scoped.content, "[0] (no skill content matched `the`)");
  const auto hits = call(items(R"({"type":"grep","data":{"pattern":"skill","limit":0}})"), wl);
  EXPECT_TRUE(
      hits.content.starts_with("[0] skill grep `skill` — 1 hit(s):\n\n- [skill:web-automation#"))
      << hits.content;
  const auto too_long =
      call(items(R"({"type":"grep","data":{"pattern":")" + std::string(201, 'a') + R"("}})"), wl);
  EXPECT_EQ(too_long.content, "Error: [0] grep failed: pattern too long (max 200 chars)");
}

TEST(SkillOps, MalformedItemsFailTheWholeCall) {
  struct Case {
    const char* item;
    const char* message;
  };
  for (const auto& c : {
           Case{R"("list")",
                "items[0]: skill_ops item 必须是 object,形如 {\"type\":\"list\"} 或 "
                "{\"type\":\"read\",\"data\":{\"skill_id\":\"...\"}}"},
           Case{R"({"op":"list"})", "items[0]: skill_ops item 缺少 `type` 字段(允许值:list/read)"},
           Case{R"({"type":"List"})",
                "items[0]: skill_ops item type 未知:`List`(允许:list / read / grep / show)"},
           Case{R"({"type":"read","data":null})",
                "items[0]: skill_ops.read 需要 data: {skill_id: string}"},
           Case{R"({"type":"show","data":{}})", "items[0].data: missing field `id`"},
       }) {
    EXPECT_EQ(call(items(c.item), {}).content, std::string("Error: 参数解析失败: ") + c.message);
  }
}

TEST(SkillOps, LargeRenderingsAreCutAtTheSubDocumentTable) {
  skills::Skill skill;
  skill.id = "big";
  skill.subdocs = {"alpha", "beta"};
  const std::string exact(30'000, 'x');
  EXPECT_EQ(cap_skill_rendering(&skill, exact), exact);

  const std::string head = std::string(3'000, 'h') + "  ";
  const std::string text = head + "\n## 子文档\n" + std::string(30'000, 'y');
  const auto capped = cap_skill_rendering(&skill, text);
  EXPECT_TRUE(capped.starts_with(
      std::string(3'000, 'h') +
      "\n\n---\n\n⚠️ **本 skill 内容过大（原始 32 KB，已截断到 2 KB）。**"));
  EXPECT_NE(
      capped.find(
          "  - `big/alpha`\n  - `big/beta`\n例：`skill_ops.read({\"skill_id\":\"big/alpha\"})`"),
      std::string::npos);

  // No table and no heading: cut at 12,000 bytes, never inside a character.
  const std::string chinese = "a" + [] {
    std::string s;
    while (s.size() < 31'000) s += "中";
    return s;
  }();
  const auto cut = cap_skill_rendering(nullptr, chinese);
  EXPECT_LE(cut.size(), 12'000u);
  EXPECT_EQ((cut.size() - 1) % 3, 0u);
}

}  // namespace
}  // namespace nolva::agent::tools::meta
