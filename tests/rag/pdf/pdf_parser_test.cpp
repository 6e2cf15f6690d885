// The PDF parser with the real engine library, the system's text tool and the isolated
// worker program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "rag/ingest/route.hpp"
#include "rag/pdf/child.hpp"
#include "rag/pdf/fallback.hpp"
#include "rag/pdf/loader.hpp"
#include "rag/pdf/parser.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::rag::pdf {
namespace {

const std::filesystem::path kFixtures = NOLVA_PDF_FIXTURES;
const std::filesystem::path kWorker = NOLVA_PDF_TEST_WORKER;

PdfSettings isolated() {
  PdfSettings s;
  s.worker_exe = kWorker;
  return s;
}

ingest::ParseOutput parse_ok(const PdfParser& parser, const std::filesystem::path& path) {
  auto out = parser.parse(path);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? std::move(*out) : ingest::ParseOutput{};
}

std::string all_text(const ingest::ParseOutput& out) {
  std::string s;
  for (const auto& seg : out.segments) s += seg.text + "\n";
  return s;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(PdfSniff, RefusesFilesThatAreNotPdfsWithWhatTheyLookLike) {
  struct Case {
    std::string bytes;
    std::uint64_t size;
    std::string expect;  // substring; empty: no refusal
  };
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'>";
  std::string random_bytes(200, '\0');
  std::mt19937 rng(1);
  for (auto& c : random_bytes) c = static_cast<char>('a' + rng() % 20);
  const std::vector<Case> cases{
      {svg, 2000, "一张 2000 字节的缩略图占位符"},
      {svg, 5000, "(实际像:SVG 矢量图)"},
      {"  \xEF\xBB\xBF<!DOCTYPE HTML><html>", 300, "(实际像:HTML 网页)"},
      {"  <!doctype htm", 300, "不是 PDF。"},
      {std::string("PK\x03\x04", 4) + "rest", 300, "(实际像:ZIP / Office 文档(docx/xlsx/pptx))"},
      {"[1, 2, 3]", 300, "(实际像:JSON / 文本)"},
      {random_bytes, 200, "不是 PDF。"},
      {std::string(600, 'x') + "%PDF-1.4", 700, ""},
  };
  for (const auto& c : cases) {
    const auto r = sniff_non_pdf(c.size, c.bytes);
    if (c.expect.empty()) {
      EXPECT_FALSE(r) << c.bytes;
    } else {
      ASSERT_TRUE(r) << c.bytes;
      EXPECT_NE(r->find(c.expect), std::string::npos) << *r;
    }
  }
}

TEST(PdfSniff, SizeCheckComesFirst) {
  testing::TempDir dir;
  std::ofstream(dir / "small.pdf") << "%PDF-1.4" << std::string(119, ' ');
  auto r = PdfParser().parse(dir / "small.pdf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("文件仅 127 字节"), std::string::npos) << r.error();
  // 128 bytes starting like a PDF reach the engines; there is nothing in it to read.
  std::ofstream(dir / "edge.pdf") << "%PDF-1.4" << std::string(120, ' ');
  r = PdfParser().parse(dir / "edge.pdf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("PDF 未解析出任何文本或图片"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("\"edge.pdf\""), std::string::npos) << r.error();
  r = PdfParser().parse(dir / "missing.pdf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("无法读取文件信息"), std::string::npos);
}

TEST(PdfEngine, TheEngineLibraryIsFoundAndBound) {
  ASSERT_NE(pdfium(), nullptr) << "run scripts/install-deps";
  EXPECT_FALSE(try_bind_at("/etc/hostname"));
}

TEST(PdfEngine, TheVariableDirectoryIsSearchedFirstThenTheProgramsOwn) {
  ::setenv("PDFIUM_DYNAMIC_LIB_PATH", "/opt/engine", 1);
  const auto dirs = pdfium_candidate_dirs();
  ::unsetenv("PDFIUM_DYNAMIC_LIB_PATH");
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], "/opt/engine");
  EXPECT_EQ(dirs[1],
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lib" / "linux");
  EXPECT_NE(pdfium_candidate_dirs().front(), "/opt/engine");
}

TEST(PdfEngine, ProsePagesBecomeMarkdownSegmentsWithHeadings) {
  for (const auto& parser : {PdfParser(), PdfParser(isolated())}) {
    const auto out = parse_ok(parser, kFixtures / "prose.pdf");
    ASSERT_EQ(out.segments.size(), 3u);
    EXPECT_EQ(out.metadata.engine, std::optional<std::string_view>("pdfium"));
    EXPECT_EQ(out.metadata.page_count, 3u);
    EXPECT_EQ(out.metadata.title, "prose");
    EXPECT_EQ(out.metadata.author, "Fixture Writer");
    for (std::uint32_t p = 1; p <= 3; ++p) {
      const auto& seg = out.segments[p - 1];
      EXPECT_EQ(seg.page_number, p);
      EXPECT_TRUE(seg.text.starts_with("# Chapter " + std::to_string(p) + ": Quarterly Review\n\n"))
          << seg.text;
      EXPECT_NE(seg.text.find("第" + std::to_string(p) + "页的中文段落"), std::string::npos)
          << seg.text;
    }
    EXPECT_TRUE(out.images.empty());
  }
}

TEST(PdfEngine, RuledTableAcrossTwoPagesIsOneMarkdownTable) {
  const auto out = parse_ok(PdfParser(isolated()), kFixtures / "ruled_table_two_pages.pdf");
  ASSERT_EQ(out.tables.size(), 1u);
  const auto& t = out.tables[0];
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Name", "Quantity", "Price"}));
  ASSERT_EQ(t.rows.size(), 40u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"Item 01", "3", "7.50"}));
  EXPECT_EQ(t.rows[39], (std::vector<std::string>{"Item 40", "120", "280.50"}));
  const auto text = all_text(out);
  EXPECT_EQ(count_of(text, "| Name | Quantity | Price |"), 1u) << text;
  EXPECT_EQ(count_of(text, "## 表格 · 第"), 1u);
  EXPECT_NE(text.find("| Item 31 | 93 | 217.50 |"), std::string::npos) << text;
  EXPECT_NE(text.find("Inventory report for the northern warehouse."), std::string::npos);
  EXPECT_NE(text.find("End of the inventory report."), std::string::npos);
  std::set<std::string> sections;
  for (const auto& s : out.segments)
    if (s.section) sections.insert(*s.section);
  EXPECT_EQ(sections, std::set<std::string>{"table_pdf_p1_n1"});
}

TEST(PdfEngine, ScannedPageBecomesAPageRenderAndOtherPagesKeepTheirImages) {
  const auto out = parse_ok(PdfParser(isolated()), kFixtures / "scanned.pdf");
  ASSERT_EQ(out.images.size(), 2u);
  const auto& embedded = out.images[0];
  EXPECT_FALSE(embedded.page_render);
  EXPECT_EQ(embedded.anchor, 2u);
  EXPECT_EQ(embedded.format, "jpeg");
  const auto& render = out.images[1];
  EXPECT_TRUE(render.page_render);
  EXPECT_EQ(render.anchor, 1u);
  EXPECT_EQ(render.width, 1600u);
  EXPECT_TRUE(render.data.starts_with("\xFF\xD8\xFF"));
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(out.segments[0].page_number, 2u);
}

TEST(PdfHostile, TruncatedFileNeverTakesTheCallerDown) {
  const auto r = PdfParser(isolated()).parse(kFixtures / "truncated.pdf");
  if (r) {
    EXPECT_NE(all_text(*r).find("Inventory"), std::string::npos);
  } else {
    EXPECT_NE(r.error().find("PDF 未解析出任何文本或图片"), std::string::npos) << r.error();
  }
}

TEST(PdfHostile, PageOfOneHundredThousandSegmentsFinishesWithItsText) {
  const auto started = std::chrono::steady_clock::now();
  const auto out = parse_ok(PdfParser(isolated()), kFixtures / "many_paths.pdf");
  EXPECT_EQ(out.metadata.engine, std::optional<std::string_view>("pdfium"));
  EXPECT_NE(all_text(out).find("A page full of strokes follows."), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
}

TEST(PdfHostile, ForgedImageSizeIsNeverDecoded) {
  const auto out = parse_ok(PdfParser(isolated()), kFixtures / "forged_image.pdf");
  EXPECT_EQ(out.metadata.engine, std::optional<std::string_view>("pdfium"));
  EXPECT_NE(all_text(out).find("forged image size"), std::string::npos);
  EXPECT_TRUE(out.images.empty());
  EXPECT_TRUE(extract_embedded_images(kFixtures / "forged_image.pdf").empty());
}

TEST(PdfHostile, EmbeddedImagesStopAtTheDocumentCap) {
  const auto out = parse_ok(PdfParser(isolated()), kFixtures / "many_images.pdf");
  ASSERT_EQ(out.images.size(), 200u);
  EXPECT_EQ(out.images.front().anchor, 1u);
  EXPECT_EQ(out.images.back().anchor, 4u);
  EXPECT_EQ(out.images.front().width, 50u);
  EXPECT_EQ(extract_embedded_images(kFixtures / "many_images.pdf").size(), 200u);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(PdfIsolation, EngineCrashFallsBackToTheTextTool) {
  ScopedEnv crash("NOLVA_TEST_WORKER_CRASH", "1");
  const auto out = parse_ok(PdfParser(isolated()), kFixtures / "prose.pdf");
  EXPECT_EQ(out.metadata.engine, std::optional<std::string_view>(kFallbackEngine));
  ASSERT_EQ(out.segments.size(), 3u);
  EXPECT_NE(out.segments[1].text.find("Line 3 of page 2"), std::string::npos);
  EXPECT_EQ(out.segments[1].page_number, 2u);
}

TEST(PdfIsolation, EngineHangIsCutOffByTheTimeOut) {
  ScopedEnv hang("NOLVA_TEST_WORKER_HANG", "1");
  auto settings = isolated();
  settings.timeout = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  const auto out = parse_ok(PdfParser(settings), kFixtures / "prose.pdf");
  EXPECT_EQ(out.metadata.engine, std::optional<std::string_view>(kFallbackEngine));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(PdfIsolation, SeveralDocumentsParseAtOnceInTheirOwnChildren) {
  const std::vector<std::string> files{"prose.pdf", "ruled_table_two_pages.pdf", "scanned.pdf",
                                       "prose.pdf"};
  std::vector<std::optional<ingest::ParseResult>> results(files.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = PdfParser(isolated()).parse(kFixtures / files[i]); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << files[i];
    EXPECT_EQ((*results[i])->metadata.engine, std::optional<std::string_view>("pdfium"))
        << files[i];
  }
  EXPECT_EQ((*results[1])->tables.size(), 1u);
  EXPECT_EQ((*results[0])->segments.size(), 3u);
}

TEST(PdfIsolation, ChildOutputIsCappedAndItsGroupKilled) {
  ChildLimits limits;
  limits.max_output = 1000;
  limits.timeout = std::chrono::seconds(30);
  const auto r = run_child({"/bin/sh", "-c", "yes"}, limits);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->output_capped);
  EXPECT_EQ(r->output.size(), 1000u);
  std::string why;
  EXPECT_FALSE(run_child({"/nonexistent/tool"}, limits, &why));
  EXPECT_FALSE(why.empty());
}

TEST(PdfFallback, TextToolGivesOneSegmentPerPageAndNoTables) {
  const auto out = parse_with_fallback(kFixtures / "ruled_table_two_pages.pdf");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->tables.empty());
  EXPECT_EQ(out->metadata.page_count, 2u);
  ASSERT_EQ(out->segments.size(), 2u);
  EXPECT_EQ(out->segments[1].page_number, 2u);
  const auto missing = parse_with_fallback(kFixtures / "nope.pdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read PDF file: \"")) << missing.error();
}

TEST(PdfFallback, ScannedPageIsRenderedByTheRasteriser) {
  const auto out = parse_with_fallback(kFixtures / "scanned.pdf");
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->images.size(), 1u);
  EXPECT_TRUE(out->images[0].page_render);
  EXPECT_EQ(out->images[0].anchor, 1u);
  EXPECT_TRUE(out->images[0].data.starts_with("\xFF\xD8\xFF"));
}

TEST(PdfFallback, EmbeddedImagesAreTakenOncePerImageObject) {
  // The fixture draws one image object on both pages.
  const auto images = extract_embedded_images(kFixtures / "scanned.pdf");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].anchor, 1u);
  EXPECT_EQ(images[0].width, 400u);
  EXPECT_EQ(images[0].height, 200u);
  EXPECT_EQ(images[0].format, "jpeg");
  EXPECT_TRUE(images[0].data.starts_with("\xFF\xD8\xFF"));
  EXPECT_FALSE(images[0].page_render);
  EXPECT_TRUE(extract_embedded_images(kFixtures / "prose.pdf").empty());
}

TEST(PdfRouting, InstalledParserTakesPdfFiles) {
  install_pdf_parser(isolated());
  const auto parser = ingest::route_parser("pdf");
  ASSERT_TRUE(parser);
  auto out = parser->parse(kFixtures / "prose.pdf");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->metadata.engine, std::optional<std::string_view>("pdfium"));
  ingest::register_parser("pdf", nullptr);
}

// Words of a text, for comparing two engines' texts of the same document.
std::multiset<std::string> words_of(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.insert(w);
  return out;
}

TEST(PdfPeers, TextAgreesWithTheSystemTextToolOnDebianDocuments) {
  testing::TempDir dir;
  std::vector<std::filesystem::path> corpus;
  for (const char* p :
       {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
        "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
        "/usr/share/doc/nettle-dev/nettle.pdf.gz", "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz",
        "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz"}) {
    const std::filesystem::path path(p);
    if (!std::filesystem::exists(path)) continue;
    if (path.extension() != ".gz") {
      corpus.push_back(path);
      continue;
    }
    const auto unpacked = run_child({"/bin/gzip", "-dc", path.string()}, ChildLimits{});
    if (!unpacked || !unpacked->ok()) continue;
    const auto copy = dir / path.stem().string();
    std::ofstream(copy, std::ios::binary) << unpacked->output;
    corpus.push_back(copy);
  }
  if (corpus.empty()) GTEST_SKIP() << "no documentation PDFs installed";
  for (const auto& pdf : corpus) {
    const auto ours = parse_ok(PdfParser(isolated()), pdf);
    const auto peer = parse_with_fallback(pdf);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(ours.metadata.page_count, peer->metadata.page_count) << pdf;
    const auto a = words_of(all_text(ours));
    const auto b = words_of(all_text(*peer));
    std::vector<std::string> common;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    const double recall = static_cast<double>(common.size()) /
                          static_cast<double>(std::max<std::size_t>(b.size(), 1));
    EXPECT_GT(recall, 0.85) << pdf << " ours=" << a.size() << " peer=" << b.size();
  }
}

}  // namespace
}  // namespace nolva::rag::pdf
