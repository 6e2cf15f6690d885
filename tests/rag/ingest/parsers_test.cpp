#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "rag/ingest/parse_model.hpp"
#include "rag/ingest/parsers/ooxml_common.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "rag/ingest/pipeline.hpp"
#include "rag/ingest/route.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::rag::ingest {
namespace {

const std::filesystem::path kFixtures = NOLVA_INGEST_FIXTURES;

std::vector<std::string> texts(const ParseOutput& out) {
  std::vector<std::string> v;
  for (const auto& s : out.segments) v.push_back(s.text);
  return v;
}

ParseOutput parse_ok(const FileParser& parser, const std::filesystem::path& path) {
  auto out = parser.parse(path);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? std::move(*out) : ParseOutput{};
}

using Rows = std::vector<std::vector<std::string>>;
using Cells = std::vector<std::string>;

TEST(ParseModel, ExtensionsAndMarkdownTables) {
  EXPECT_EQ(ext_of("/x/Report.PDF"), "pdf");
  EXPECT_EQ(ext_of("archive.tar.gz"), "gz");
  EXPECT_EQ(ext_of("README"), "");
  EXPECT_EQ(ext_of(".bashrc"), "");

  TableData t{{"a", "b"}, {{"1|2", "x\ny"}}, "T", std::nullopt, std::nullopt, false};
  EXPECT_EQ(render_table_as_markdown(t),
            "**T**\n\n| a | b |\n| --- | --- |\n| 1\\|2 | x<br>y |\n");
  EXPECT_EQ(render_table_as_markdown(TableData{{}, {{}, {}}}), std::nullopt);
  EXPECT_EQ(render_table_as_markdown(TableData{{"h"}, {{"1", "2"}}, "", "  "}),
            "****\n\n| h |  |\n| --- | --- |\n| 1 | 2 |\n");
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(26), "AA");
  EXPECT_EQ(column_letters(701), "ZZ");
  EXPECT_EQ(column_letters(702), "AAA");
  EXPECT_EQ(parsers::normalise_rel_target("xl/drawings/drawing1.xml", "../media/image1.png"),
            "xl/media/image1.png");
  EXPECT_EQ(parsers::normalise_rel_target("ppt/slides/slide4.xml", "/ppt/media/image2.png"),
            "ppt/media/image2.png");
}

TEST(Routing, ExtensionsPickTheirParser) {
  struct Case {
    std::string ext;
    std::string type;  // the first declared type of the parser, or "" for none
  };
  for (const auto& c : std::vector<Case>{{"", "txt"},        {"log", "txt"},  {"PDF", "txt"},
                                         {"pdf", "pdf"},     {"xls", "xlsx"}, {"xlsx", "xlsx"},
                                         {"xlsm", ""},       {"doc", ""},     {"zip", ""},
                                         {"png", ""},        {"htm", "html"}, {"mdx", "md"},
                                         {"csv", "csv"},     {"docx", "docx"}, {"pptx", "pptx"}}) {
    const auto parser = route_parser(c.ext);
    EXPECT_EQ(parser ? std::string(parser->supported_types().front()) : "", c.type) << c.ext;
  }
}

TEST(MarkdownParser, SectionsCodeTablesAndTitle) {
  const auto out = parse_ok(MarkdownParser{}, kFixtures / "sample.md");
  EXPECT_EQ(out.metadata.title, "Title");
  ASSERT_EQ(out.tables.size(), 2u);
  EXPECT_EQ(out.tables[0].caption, std::nullopt);
  EXPECT_EQ(out.tables[1].caption, "Prices");
  EXPECT_EQ(out.tables[1].rows, (Rows{{"tea", "3"}}));
  ASSERT_EQ(out.segments.size(), 5u);
  EXPECT_EQ(out.segments[0].text, "Lead text.");
  EXPECT_EQ(out.segments[1].text, "# Title\n\nBody gone text.");
  EXPECT_EQ(out.segments[1].section, "Title");
  EXPECT_EQ(out.segments[2].text, "# Prices");
  EXPECT_EQ(out.segments[3].text, "```python\nprint(1)\n```");
  EXPECT_EQ(out.segments[3].section, "code:python");
  EXPECT_EQ(out.segments[4].text, "- done");

  const auto images = parse_markdown("word![a](x.png) ![b](#)");
  EXPECT_EQ(texts(images), (Cells{"word ![a](x.png)"}));
}

TEST(PlainTextParser, ParagraphNumbersCountEmptyPieces) {
  EXPECT_EQ(texts(parse_plain_text("a\n\n\n\nb")), (Cells{"a", "b"}));
  EXPECT_EQ(parse_plain_text("a\n\n\n\nb").segments[1].section, "paragraph_3");
  EXPECT_EQ(parse_plain_text("a\r\n\r\nb").segments.size(), 1u);
}

TEST(HtmlParser, GbkPageToMarkdownWithTables) {
  const auto out = parse_ok(HtmlParser{}, kFixtures / "sample.html");
  EXPECT_EQ(out.metadata.title, "页面");
  EXPECT_EQ(out.metadata.author, "Li");
  EXPECT_EQ(texts(out), (Cells{"## 标题", "**Hello**world", "- one", "  - two", "js",
                               "| h1 | h2 |\n| --- | --- |\n| x | y\\|z |"}));
  ASSERT_EQ(out.tables.size(), 1u);
  EXPECT_EQ(out.tables[0].headers, (Cells{"h1", "h2"}));
  EXPECT_EQ(out.segments[5].section, "paragraph_6");
}

TEST(HtmlParser, HostileDepthIsWalkedWithoutRecursion) {
  std::string page = "<html><body>";
  for (int i = 0; i < 100000; ++i) page += "<div>";
  page += "deep";
  for (int i = 0; i < 100000; ++i) page += "<blockquote><ul><li>";
  page += "quoted";
  const auto started = std::chrono::steady_clock::now();
  const auto out = parse_html_bytes(page);
  const auto text = texts(out);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.front().starts_with("deep")) << text.front().substr(0, 20);
  EXPECT_NE(text.back().find("quoted"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(CsvParser, GbkQuotedFieldsAndPadding) {
  const auto out = parse_ok(CsvParser{}, kFixtures / "sample.csv");
  ASSERT_EQ(out.tables.size(), 1u);
  EXPECT_EQ(out.tables[0].headers, (Cells{"名称", "数量"}));
  EXPECT_EQ(out.tables[0].rows, (Rows{{"苹果", "3", ""}, {"a, \"b\"\nc", "4", "extra"}}));
  EXPECT_EQ(out.tables[0].caption, "sample.csv");

  auto bom = parse_csv_bytes("\xEF\xBB\xBFh\r\n", std::nullopt);
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->tables[0].headers, (Cells{"h"}));
  EXPECT_TRUE(parse_csv_bytes("", std::nullopt)->tables.empty());
}

TEST(DocxParser, HeadingsListsEmphasisTablesAndPictures) {
  const auto out = parse_ok(DocxParser{}, kFixtures / "sample.docx");
  EXPECT_EQ(texts(out),
            (Cells{"# 季度报告", "**Bold** and plain", "1. first step", "  - a detail", "结束。"}));
  EXPECT_EQ(out.segments[0].section, "paragraph_1");
  ASSERT_EQ(out.tables.size(), 1u);
  EXPECT_EQ(out.tables[0].headers, (Cells{"地区", "收入", "备注"}));
  EXPECT_EQ(out.tables[0].rows, (Rows{{"华东", "100", "100"}, {"华东", "200", "ok"}}));
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].format, "png");
}

TEST(DocxParser, HostilePackages) {
  // A span of four billion columns fills what is left of the two-column grid.
  const auto wide = parse_ok(DocxParser{}, kFixtures / "huge_gridspan.docx");
  ASSERT_EQ(wide.tables.size(), 1u);
  EXPECT_EQ(wide.tables[0].headers, (Cells{"wide", "wide"}));

  // Entities of a document type are never expanded.
  const auto laughs = parse_ok(DocxParser{}, kFixtures / "billion_laughs.docx");
  ASSERT_EQ(laughs.segments.size(), 1u);
  EXPECT_LT(laughs.segments[0].text.size(), 100u);

  // 300 MiB of inflated body is refused before it is inflated.
  const auto bomb = DocxParser{}.parse(kFixtures / "zip_bomb.docx");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "Failed to read word/document.xml");

  testing::TempDir dir;
  std::ofstream(dir / "not.docx") << "plain text";
  const auto not_zip = DocxParser{}.parse(dir / "not.docx");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with("Failed to read DOCX as ZIP archive")) << not_zip.error();
  const auto missing = DocxParser{}.parse(dir / "missing.docx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open DOCX file: \"")) << missing.error();
}

TEST(PptxParser, SlidesNotesTablesAndPictures) {
  const auto out = parse_ok(PptxParser{}, kFixtures / "sample.pptx");
  EXPECT_EQ(out.metadata.page_count, 3u);
  EXPECT_EQ(texts(out), (Cells{"# Plan\n\nIntro\n\n  - point\n\n【备注】\nSay hello", "last"}));
  EXPECT_EQ(out.segments[1].section, "slide_3");
  EXPECT_EQ(out.segments[1].page_number, 3u);
  ASSERT_EQ(out.tables.size(), 1u);
  EXPECT_EQ(out.tables[0].caption, "slide_2");
  EXPECT_EQ(out.tables[0].rows, (Rows{{"合并", "合并"}}));
  ASSERT_EQ(out.images.size(), 3u);
  EXPECT_EQ(out.images[0].anchor, 1u);  // image1, used on slide 1
  EXPECT_EQ(out.images[1].anchor, 3u);  // image2, used on slide 10 (position 3)
  EXPECT_EQ(out.images[2].anchor, std::nullopt);
}

TEST(XlsxParser, BlocksTitlesSparseCellsAndPictures) {
  const auto out = parse_ok(XlsxParser{}, kFixtures / "sample.xlsx");
  ASSERT_EQ(out.tables.size(), 1u);
  const auto& t = out.tables[0];
  EXPECT_EQ(t.caption, "Sales!A1:C5");
  EXPECT_EQ(t.title, "销售汇总");
  EXPECT_EQ(t.headers, (Cells{"地区", "金额", "Done"}));
  EXPECT_EQ(t.rows, (Rows{{"华东", "3", "true"},
                          {"华南", "0.1", "#Div0"},
                          {"big", "100000000000000000000", ""}}));
  ASSERT_EQ(out.segments.size(), 2u);
  EXPECT_EQ(out.segments[0].section, "Sales!F9:F9");
  EXPECT_EQ(out.segments[1].section, "Far!XFD1048576:XFD1048576");
  EXPECT_EQ(out.segments[1].text, "far");
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].context, "Sales!B3:D10");

  testing::TempDir dir;
  std::ofstream(dir / "old.xls", std::ios::binary) << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const auto legacy = XlsxParser{}.parse(dir / "old.xls");
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("Office 97-2003"), std::string::npos) << legacy.error();
}

TEST(IngestPipeline, TablesBecomeSectionsAndPdfWaits) {
  const pipeline::IngestPipeline p(256, 10, 50);
  auto csv = p.process_file(kFixtures / "sample.csv");
  ASSERT_TRUE(csv) << csv.error();
  ASSERT_EQ(csv->segments.size(), 1u);
  EXPECT_EQ(csv->segments[0].section, "table_1");
  EXPECT_TRUE(csv->segments[0].text.starts_with("## 表格 · sample.csv\n\n**sample.csv**\n\n| 名称 |"));

  auto md = p.process_file(kFixtures / "sample.md");
  ASSERT_TRUE(md);
  EXPECT_NE(md->text.find("## 表格 1\n\n| a | b |"), std::string::npos);
  EXPECT_NE(md->text.find("## 表格 · Prices\n\n**Prices**"), std::string::npos);

  auto docx = p.process_file(kFixtures / "sample.docx");
  ASSERT_TRUE(docx);
  EXPECT_NE(docx->text.find("| 地区 | 收入 | 备注 |"), std::string::npos);
  EXPECT_EQ(docx->images.size(), 1u);
  EXPECT_GT(docx->chunk_count, 0u);

  testing::TempDir dir;
  std::ofstream(dir / "x.pdf") << "%PDF-1.4";
  auto pdf = p.process_file(dir / "x.pdf");
  ASSERT_FALSE(pdf);
  EXPECT_NE(pdf.error().find("PDF 解析尚未接入"), std::string::npos) << pdf.error();
}

}  // namespace
}  // namespace nolva::rag::ingest
