// Parse + chunk throughput of the document parsers, without any model stage. Bytes per
// second are the input's size; compare the runs as ratios (goals: text, Markdown and
// HTML at 100 MB/min or more, DOCX and XLSX at 50 MB/min or more).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rag/ingest/chunker.hpp"
#include "rag/ingest/parsers/parsers.hpp"
#include "rag/ingest/pipeline.hpp"

namespace {

using namespace nolva::rag::ingest;

const std::string kSentence = "知识库会把文档切成小块。 The quick brown fox jumps over the lazy dog. ";

std::string prose(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += kSentence + (i % 6 == 5 ? "\n\n" : "");
  return out;
}

void run(benchmark::State& state, std::size_t bytes, const auto& parse) {
  const TextChunker chunker(256, 10, 50);
  for (auto _ : state) {
    auto out = parse();
    pipeline::append_table_sections(out.segments, out.tables);
    benchmark::DoNotOptimize(chunker.chunk(out.segments));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PlainText(benchmark::State& state) {
  const auto text = prose(4 << 20);
  run(state, text.size(), [&] { return parse_plain_text(text); });
}
BENCHMARK(BM_PlainText)->Unit(benchmark::kMillisecond);

void BM_Markdown(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i) {
    text += fmt::format("## Section {}\n\n{}\n\n| a | b |\n|---|---|\n| {} | x |\n\n", i,
                        prose(600), i);
  }
  run(state, text.size(), [&] { return parse_markdown(text); });
}
BENCHMARK(BM_Markdown)->Unit(benchmark::kMillisecond);

void BM_Html(benchmark::State& state) {
  std::string page = "<html><body>";
  for (int i = 0; page.size() < (4u << 20); ++i)
    page += fmt::format("<h2>Part {}</h2><p>{}</p><ul><li>one</li><li>two</li></ul>"
                        "<table><tr><th>k</th><th>v</th></tr><tr><td>{}</td><td>y</td></tr></table>",
                        i, prose(500), i);
  page += "</body></html>";
  run(state, page.size(), [&] { return parse_html_bytes(page); });
}
BENCHMARK(BM_Html)->Unit(benchmark::kMillisecond);

std::filesystem::path write_package(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& parts) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [entry, data] : parts) {
    auto* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, entry.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return path;
}

void BM_Docx(benchmark::State& state) {
  std::string body;
  for (int i = 0; body.size() < (8u << 20); ++i) {
    body += fmt::format("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Item {}</w:t></w:r><w:r><w:t>{}</w:t></w:r></w:p>",
                        i, prose(300));
    if (i % 20 == 0)
      body += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>k</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>v"
              "</w:t></w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc>"
              "<w:tc><w:p><w:r><w:t>2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  }
  const std::string xml = "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
  const auto path = write_package("nolva_bench.docx", {{"word/document.xml", xml}});
  run(state, xml.size(), [&] { return *DocxParser{}.parse(path); });
  std::filesystem::remove(path);
}
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);

void BM_Xlsx(benchmark::State& state) {
  std::string rows;
  for (int r = 1; rows.size() < (8u << 20); ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 8; ++c)
      rows += c % 2 ? fmt::format("<c><v>{}.5</v></c>", r * c)
                    : fmt::format("<c t=\"inlineStr\"><is><t>cell {} {}</t></is></c>", r, c);
    rows += "</row>";
  }
  const std::string sheet = "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
  const auto path = write_package(
      "nolva_bench.xlsx",
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\"/></sheets></workbook>"},
       {"xl/worksheets/sheet1.xml", sheet}});
  run(state, sheet.size(), [&] { return *XlsxParser{}.parse(path); });
  std::filesystem::remove(path);
}
BENCHMARK(BM_Xlsx)->Unit(benchmark::kMillisecond);

}  // namespace
