#include "rag/pdf/fallback.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "log/logging.hpp"
#include "rag/pdf/bitmap.hpp"
#include "rag/pdf/chars.hpp"
#include "rag/pdf/child.hpp"
#include "rag/pdf/extract.hpp"
#include "rag/pdf/loader.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

auto log() { return logging::get("rag::ingest::parsers::pdf::fallback"); }

constexpr const char* kPdfToText = "/usr/bin/pdftotext";
constexpr const char* kPdfToPpm = "/usr/bin/pdftoppm";
constexpr std::chrono::seconds kToolTimeout{60};
constexpr std::size_t kMaxTextBytes = 64u << 20;
constexpr std::size_t kMaxRenderBytes = 32u << 20;
constexpr std::uint64_t kToolMemory = 2ull << 30;

std::string join_pages(const std::vector<std::uint32_t>& pages) {
  std::string s;
  for (auto p : pages) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

// The tool ends every page with a form feed; ours are separators.
std::string text_of(const std::filesystem::path& path) {
  ChildLimits limits{kToolTimeout, kToolMemory, kMaxTextBytes};
  std::string why;
  auto r = run_child({kPdfToText, "-q", "-enc", "UTF-8", "-eol", "unix", path.string(), "-"}, limits, &why);
  if (!r) {
    log()->warn("the text tool could not start path={} error={}", path.string(), why);
    return {};
  }
  if (!r->ok()) {
    log()->warn("the text tool failed path={} error={}", path.string(),
                r->timed_out ? "timed out" : r->output_capped ? "output too large" : fmt::format("exit {}", r->exit_code.value_or(-1)));
    return {};
  }
  std::string text = std::move(r->output);
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return text;
}

}  // namespace

std::expected<std::vector<ingest::ExtractedImage>, std::string> render_pages_as_images(
    const std::filesystem::path& path, const std::vector<std::uint32_t>& pages) {
  if (::access(kPdfToPpm, X_OK) != 0) return std::unexpected(std::string("pdftoppm not available"));
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) /
                   fmt::format("nolva-pdfrender-{}-{}", ::getpid(), std::random_device{}());
  if (!std::filesystem::create_directory(dir, ec)) return std::unexpected(ec.message());
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code e;
      std::filesystem::remove_all(d, e);
    }
  } cleanup{dir};
  std::vector<ingest::ExtractedImage> out;
  const std::set<std::uint32_t> wanted(pages.begin(), pages.end());
  for (auto p : wanted) {
    const auto prefix = dir / fmt::format("p{}", p);
    ChildLimits limits{kToolTimeout, kToolMemory, 1u << 16};
    auto r = run_child({kPdfToPpm, "-q", "-jpeg", "-jpegopt", "quality=85", "-scale-to-x", "1600", "-scale-to-y",
                        "-1", "-singlefile", "-f", std::to_string(p), "-l", std::to_string(p), path.string(),
                        prefix.string()},
                       limits);
    const auto file = prefix.string() + ".jpg";
    if (!r || !r->ok()) continue;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size == 0 || size > kMaxRenderBytes) continue;
    auto bytes = ingest::read_file_bytes(file);
    if (!bytes) continue;
    ingest::ExtractedImage img;
    img.data = std::move(*bytes);
    img.format = "jpeg";
    img.anchor = p;
    img.page_render = true;
    out.push_back(std::move(img));
  }
  if (out.empty()) return std::unexpected(std::string("no page could be rendered"));
  return out;
}

std::expected<ingest::ParseOutput, std::string> parse_with_fallback(const std::filesystem::path& path,
                                                                    const FallbackOptions& options) {
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
      return std::unexpected(fmt::format("Failed to read PDF file: {}: {}", ingest::quoted_path(path),
                                         std::strerror(errno)));
    }
  }
  ingest::ParseOutput out;
  std::string text = text_of(path);
  if (!trim_ws(text).empty()) {
    log()->info("text tool extraction succeeded path={} chars={}", path.string(), text.size());
  } else {
    log()->warn("the text tool returned empty text path={}", path.string());
    text.clear();
  }
  out.metadata.engine = kFallbackEngine;
  std::vector<std::string_view> pages;
  std::string_view rest = text;
  for (;;) {
    const auto ff = rest.find('\f');
    pages.push_back(rest.substr(0, ff));
    if (ff == std::string_view::npos) break;
    rest.remove_prefix(ff + 1);
  }
  if (pages.size() >= 2) out.metadata.page_count = static_cast<std::uint32_t>(pages.size());
  std::vector<std::uint32_t> low;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto t = trim_ws(pages[i]);
    const auto n = static_cast<std::uint32_t>(i + 1);
    if (!t.empty()) out.segments.push_back(ingest::TextSegment{std::string(t), n, std::nullopt});
    if (util::char_count(t) < kLowTextChars) low.push_back(n);
  }
  if (low.size() > kMaxPageRenders) {
    log()->warn("低文本页数量超渲染上限,仅渲染前 {} 页 total={} cap={}", kMaxPageRenders, low.size(), kMaxPageRenders);
    low.resize(kMaxPageRenders);
  }
  if (!low.empty()) {
    std::vector<ingest::ExtractedImage> renders;
    if (options.render_with_pdfium) {
      if (const auto* api = pdfium()) {
        auto r = render_scanned_pages_from_path(*api, path, low);
        if (r) {
          renders = std::move(*r);
        } else {
          log()->warn("pdfium 渲染扫描页失败,回退 pdftoppm path={} error={}", path.string(), r.error());
        }
      }
    }
    if (renders.empty()) {
      auto r = render_pages_as_images(path, low);
      if (r) {
        renders = std::move(*r);
      } else {
        log()->warn(
            "扫描页渲染不可用(pdfium 与 pdftoppm 均失败);若全文无文本层,该文档将以「未解析出内容」失败并提示用户 "
            "path={} pages={}",
            path.string(), join_pages(low));
      }
    }
    for (auto& r : renders) out.images.push_back(std::move(r));
  }
  return out;
}

}  // namespace nolva::rag::pdf
