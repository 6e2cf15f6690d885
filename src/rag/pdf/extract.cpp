#include "rag/pdf/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "log/logging.hpp"
#include "rag/pdf/bitmap.hpp"
#include "rag/pdf/chars.hpp"
#include "rag/pdf/page_walker.hpp"
#include "rag/pdf/repair.hpp"
#include "rag/pdf/table_merge.hpp"
#include "rag/pdf/vector_grid.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

auto log() { return logging::get("rag::ingest::parsers::pdf"); }

std::optional<std::string> meta_text(const engine::Api& api, engine::Document doc,
                                     const char* tag) {
  const unsigned long len = api.GetMetaText(doc, tag, nullptr, 0);
  if (len <= 2 || len > (1u << 20)) return std::nullopt;
  std::vector<unsigned short> buf(len / 2 + 1);
  api.GetMetaText(doc, tag, buf.data(), static_cast<unsigned long>(buf.size() * 2));
  auto s = utf16le_to_utf8(buf.data(), buf.size());
  if (s.empty()) return std::nullopt;
  return s;
}

std::string whole_text(const engine::Api& api, engine::TextPage text) {
  const int n = api.Text_CountChars(text);
  if (n <= 0) return {};
  std::vector<unsigned short> buf(static_cast<std::size_t>(n) + 1);
  const int got = api.Text_GetText(text, 0, n, buf.data());
  if (got <= 0) return {};
  return utf16le_to_utf8(buf.data(), static_cast<std::size_t>(got));
}

struct OpenTable {
  ColumnTemplate columns;
  std::size_t table_index, segment_index;
  std::uint32_t page, number;
};

std::string strip_end(std::string_view s) {
  return std::string(util::trim_end(s, util::Space::Unicode));
}

}  // namespace

std::expected<ingest::ParseOutput, std::string> parse_with_pdfium(
    const engine::Api& api, const std::filesystem::path& path) {
  auto doc = api.LoadDocument(path.c_str(), nullptr);
  if (doc == nullptr) {
    return std::unexpected(fmt::format("PDFium failed to load PDF: {}: error {}",
                                       ingest::quoted_path(path), api.GetLastError()));
  }
  struct Closer {
    const engine::Api& api;
    engine::Document doc;
    ~Closer() { api.CloseDocument(doc); }
  } closer{api, doc};

  ingest::ParseOutput out;
  const int page_count = api.GetPageCount(doc);
  out.metadata.title = meta_text(api, doc, "Title");
  out.metadata.author = meta_text(api, doc, "Author");
  if (page_count > 0) out.metadata.page_count = static_cast<std::uint32_t>(page_count);
  out.metadata.engine = kPdfiumEngine;
  out.segments.reserve(static_cast<std::size_t>(std::max(page_count, 0)));

  std::size_t total = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> page_chars;
  std::optional<OpenTable> open;
  ImageState image_state;
  auto add_segment = [&](std::string text, std::optional<std::string> section, std::uint32_t p) {
    total += util::char_count(text);
    out.segments.push_back(ingest::TextSegment{std::move(text), p, std::move(section)});
  };

  for (int index = 0; index < page_count; ++index) {
    const auto p = static_cast<std::uint32_t>(index + 1);
    auto page = api.LoadPage(doc, index);
    if (page == nullptr) break;
    const std::size_t before = total;
    if (auto text = api.Text_LoadPage(page); text != nullptr) {
      const auto grid = build_page_vector_grid(api, page);
      auto walk = extract_page_blocks(api, text, &grid, open ? &open->columns : nullptr);
      if (!walk.leading_rows.empty() && open) {
        auto& table = out.tables[open->table_index];
        table.rows.insert(table.rows.end(), walk.leading_rows.begin(), walk.leading_rows.end());
        repair_vertical_fragments(table.rows);
        consolidate_vmerge_labels(table.rows);
        if (auto md = ingest::render_table_as_markdown(table)) {
          auto& seg = out.segments[open->segment_index];
          const auto old = util::char_count(seg.text);
          seg.text = table_segment_header(open->page, open->number) + "\n\n" + strip_end(*md);
          const auto now = util::char_count(seg.text);
          total = now >= old ? total + (now - old) : (total >= old - now ? total - (old - now) : 0);
        }
      }
      if (walk.blocks.empty()) {
        auto t = std::string(trim_ws(whole_text(api, text)));
        if (!t.empty()) add_segment(std::move(t), std::nullopt, p);
        open.reset();
      } else {
        std::uint32_t n = 0;
        std::optional<OpenTable> last;
        for (auto& block : walk.blocks) {
          if (auto* prose = std::get_if<std::string>(&block.value)) {
            if (!prose->empty()) add_segment(std::move(*prose), std::nullopt, p);
            continue;
          }
          auto& table = std::get<ingest::TableData>(block.value);
          ++n;
          table.page_number = p;
          if (!table.caption && !out.segments.empty()) {
            auto& last_seg = out.segments.back();
            if (!last_seg.section || !last_seg.section->starts_with("table_")) {
              const auto old = util::char_count(last_seg.text);
              if (auto banner = promote_trailing_banner_in_prose(last_seg.text)) {
                table.caption = std::move(*banner);
                total -= std::min(total, old - util::char_count(last_seg.text));
                if (trim_ws(last_seg.text).empty()) out.segments.pop_back();
              }
            }
          }
          if (auto md = ingest::render_table_as_markdown(table)) {
            add_segment(table_segment_header(p, n) + "\n\n" + strip_end(*md),
                        table_segment_label(p, n), p);
            last = OpenTable{{}, out.tables.size(), out.segments.size() - 1, p, n};
          }
          out.tables.push_back(std::move(table));
        }
        if (last && walk.trailing_template) {
          last->columns = std::move(*walk.trailing_template);
          open = std::move(last);
        } else {
          open.reset();
        }
      }
      api.Text_ClosePage(text);
    }
    collect_page_images(api, doc, page, p, image_state, out.images);
    page_chars.emplace_back(p, total >= before ? total - before : 0);
    api.ClosePage(page);
  }

  std::vector<std::uint32_t> low;
  for (auto [p, n] : page_chars)
    if (n < kLowTextChars) low.push_back(p);
  if (low.size() > kMaxPageRenders) {
    log()->warn(
        "低文本页数量超渲染上限,仅渲染前 {} 页(超出部分若无文本层则不可检索) total={} cap={}",
        kMaxPageRenders, low.size(), kMaxPageRenders);
    low.resize(kMaxPageRenders);
  }
  if (!low.empty()) {
    auto renders = render_scanned_pages_with_pdfium(api, doc, low);
    if (!renders.empty()) {
      const std::set<std::uint32_t> low_set(low.begin(), low.end());
      std::erase_if(out.images, [&](const ingest::ExtractedImage& img) {
        return !img.page_render && img.anchor && low_set.contains(*img.anchor);
      });
      for (auto& r : renders) out.images.push_back(std::move(r));
    }
  }
  merge_cross_page_table_fragments(out.segments, out.tables);
  return out;
}

}  // namespace nolva::rag::pdf
