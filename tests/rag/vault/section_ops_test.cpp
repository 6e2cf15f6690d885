#include "rag/vault/section_ops.hpp"

#include <gtest/gtest.h>

namespace nolva::rag::vault::section_ops {
namespace {

using Outline = std::vector<std::pair<int, std::string>>;

TEST(SectionOps, HeadingScan) {
  const std::string text =
      "# Title\n"
      "```\n# not in backticks\n~~~\n# still fenced\n```\n"
      "~~~\n```\n# not in tildes\n~~~\n"
      "   ## Indented\n"
      "#glued\n"
      "####### seven\n"
      "#\tTab\n"
      "#\n"
      "### Closing ###\n"
      "## C#\n"
      "\xe3\x80\x80# Ideographic space\n";
  EXPECT_EQ(
      outline(text),
      (Outline{{1, "Title"}, {2, "Indented"}, {3, "Closing"}, {2, "C"}, {1, "Ideographic space"}}));
}

TEST(SectionOps, LinesAndPaths) {
  EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
  auto hs = scan_headings(split_lines("# A\n## B\n### C\n## D\n### E\n"));
  EXPECT_EQ(heading_path(hs, 4), (std::vector<std::string>{"A", "D", "E"}));
}

const std::string kDoc = "# A\nintro\n## B\nb text\n### C\nc text\n## D\nd text\n";

TEST(SectionOps, ExtractSection) {
  EXPECT_EQ(*extract_section(kDoc, "B"), "## B\nb text\n### C\nc text");
  EXPECT_EQ(*extract_section(kDoc, "D"), "## D\nd text");
  EXPECT_EQ(*extract_section("# A\r\nx\r\n", "A"), "# A\nx");
}

TEST(SectionOps, Selectors) {
  const std::string text = "# A\n## Notes\n# B\n## Notes\n### Deep\n";
  auto hs = scan_headings(split_lines(text));
  struct Case {
    const char* selector;
    std::optional<std::size_t> heading;
    std::string error = {};
  };
  const Case cases[] = {
      {"A > Notes", 1},
      {"A>Notes", 1},
      {"  B  >>  Notes ", 3},
      {"B > Deep", 4},
      {"Notes", std::nullopt, "标题「Notes」有 2 处,请用路径形消歧: A > Notes ; B > Notes"},
      {"X > Notes", std::nullopt, "路径「X > Notes」不匹配任何标题的层级链"},
      {"Notes > A", std::nullopt, "路径「Notes > A」不匹配任何标题的层级链"},
      {"notes", std::nullopt, "找不到标题「notes」;现有标题: A | Notes | B | Notes | Deep"},
      {" > > ", std::nullopt, "节选择器不能为空"},
  };
  for (const auto& c : cases) {
    auto got = resolve(hs, c.selector);
    if (c.heading) {
      ASSERT_TRUE(got.has_value()) << c.selector << ": " << got.error();
      EXPECT_EQ(*got, *c.heading) << c.selector;
    } else {
      ASSERT_FALSE(got.has_value()) << c.selector;
      EXPECT_EQ(got.error(), c.error) << c.selector;
    }
  }
  EXPECT_EQ(resolve({}, "X").error(), "找不到标题「X」;现有标题: ");
}

std::string apply_json(const std::string& text, std::string_view ops) {
  auto parsed = parse_ops(ops);
  if (!parsed) return "parse: " + parsed.error();
  auto out = apply_ops(text, *parsed);
  return out ? *out : "error: " + out.error();
}

TEST(SectionOps, ApplyOperations) {
  struct Case {
    std::string text;
    std::string ops;
    std::string expected;
  };
  const Case cases[] = {
      {kDoc, R"([{"op":"replace_text","find":"b text","replace":"B TEXT"}])",
       "# A\nintro\n## B\nB TEXT\n### C\nc text\n## D\nd text\n"},
      {"x  \n\n\n\ny", R"([{"op":"replace_text","find":"y","replace":"z"}])", "x  \n\n\n\nz"},
      {"aaa", R"([{"op":"replace_text","find":"aa","replace":"b"}])", "ba"},
      {"ab ab", R"([{"op":"replace_text","find":"ab","replace":"x"}])",
       "error: ops[0] 失败:replace_text 要求全文唯一命中,实际 2 处;请带更长上下文或改用 "
       "replace_section"},
      {"ab", R"([{"op":"replace_text","find":"zz","replace":"x"}])",
       "error: ops[0] 失败:replace_text 要求全文唯一命中,实际 0 处;请带更长上下文或改用 "
       "replace_section"},
      {"ab", R"([{"op":"replace_text","find":"","replace":"x"}])",
       "error: ops[0] 失败:find 不能为空"},
      {kDoc, R"([{"op":"replace_section","section":"B","content":"## B2\nnew\n\n"}])",
       "# A\nintro\n## B2\nnew\n## D\nd text\n"},
      {kDoc, R"([{"op":"replace_section","section":"B","content":""}])",
       "# A\nintro\n## D\nd text\n"},
      {kDoc, R"([{"op":"delete_section","section":"A > C"}])",
       "# A\nintro\n## B\nb text\n## D\nd text\n"},
      {kDoc, R"([{"op":"insert_section","content":"## E\ne"}])",
       "# A\nintro\n## B\nb text\n### C\nc text\n## D\nd text\n\n## E\ne\n"},
      {kDoc, R"([{"op":"insert_section","before":"D","content":"## E"}])",
       "# A\nintro\n## B\nb text\n### C\nc text\n\n## E\n\n## D\nd text\n"},
      {kDoc, R"([{"op":"insert_section","after":"B","before":"A","content":"## E"}])",
       "# A\nintro\n## B\nb text\n### C\nc text\n\n## E\n\n## D\nd text\n"},
      {kDoc, R"([{"op":"insert_section","after":null,"before":null,"content":""}])", kDoc},
      {"body\n", R"([{"op":"set_title","title":" New "}])", "#  New \n\nbody\n"},
      {"intro\n  # Old #\n", R"([{"op":"set_title","title":"New"}])", "intro\n# New\n"},
      {"", R"([{"op":"append","content":"tail  \n"}])", "\n\ntail\n"},
      {"keep  \n\n\n\nthis \n\n", R"([{"op":"append","content":"x"}])",
       "keep  \n\n\n\nthis\n\nx\n"},
      {"# A\n```\n\n\n\ncode\n```\n", R"([{"op":"set_title","title":"T"}])",
       "# T\n```\n\ncode\n```\n"},
      {"# A\r\nx\r\n", R"([{"op":"set_title","title":"B"}])", "# B\nx\n"},
      {kDoc, "[]", kDoc},
      {kDoc,
       R"([{"op":"append","content":"x"},{"op":"delete_section","section":"Nope"},{"op":"append","content":"y"}])",
       "error: ops[1] 失败:找不到标题「Nope」;现有标题: A | B | C | D"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_json(c.text, c.ops), c.expected) << c.ops;
}

TEST(SectionOps, UnreadableOperationLists) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"find":"a"}])", "missing field `op`"},
      {R"([{"op":"replace_text","find":"a"}])", "missing field `replace`"},
      {R"([{"op":"replace_text","find":"a","find":"b","replace":"c"}])", "duplicate field `find`"},
      {R"([{"op":"append","content":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"op":"Append","content":"x"}])",
       "unknown variant `Append`, expected one of `replace_text`, `replace_section`, "
       "`insert_section`, `delete_section`, `append`, `set_title`"},
  };
  for (const auto& [json, error] : cases) {
    auto got = parse_ops(std::string_view(json));
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error(), error) << json;
  }
  auto ok = parse_ops(std::string_view(R"([{"op":"append","content":"x","extra":1}])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<Append>(ok->at(0)).content, "x");
}

}  // namespace
}  // namespace nolva::rag::vault::section_ops
