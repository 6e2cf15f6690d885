#include "rag/pdf/fallback.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "log/logging.hpp"
#include "rag/pdf/bitmap.hpp"
#include "rag/pdf/chars.hpp"
#include "rag/pdf/child.hpp"
#include "rag/pdf/extract.hpp"
#include "rag/pdf/jpeg.hpp"
#include "rag/pdf/loader.hpp"
#include "rag/pdf/vector_grid.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

auto log() { return logging::get("rag::ingest::parsers::pdf::fallback"); }

constexpr const char* kPdfToText = "/usr/bin/pdftotext";
constexpr const char* kPdfToPpm = "/usr/bin/pdftoppm";
constexpr const char* kPdfImages = "/usr/bin/pdfimages";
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
// The whole document's text, one form feed between pages (the tool ends every page with
// one; ours are separators). `raw` keeps the content stream's order instead of the layout.
std::expected<std::string, std::string> text_of(const std::filesystem::path& path, bool raw) {
  ChildLimits limits{kToolTimeout, kToolMemory, kMaxTextBytes};
  std::string why;
  std::vector<std::string> argv{kPdfToText, "-q", "-enc", "UTF-8", "-eol", "unix"};
  if (raw) argv.emplace_back("-raw");
  argv.push_back(path.string());
  argv.emplace_back("-");
  auto r = run_child(argv, limits, &why);
  if (!r) return std::unexpected(why);
  if (!r->ok()) {
    return std::unexpected(r->timed_out       ? std::string("timed out")
                           : r->output_capped ? std::string("output too large")
                                              : fmt::format("exit {}", r->exit_code.value_or(-1)));
  }
  std::string text = std::move(r->output);
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return text;
}

struct Listed {
  std::uint32_t page = 0, num = 0, width = 0, height = 0;
  std::string object;
};

std::vector<Listed> list_images(const std::filesystem::path& path) {
  std::vector<Listed> out;
  auto r = run_child({kPdfImages, "-q", "-list", path.string()},
                     ChildLimits{kToolTimeout, kToolMemory, 4u << 20});
  if (!r || !r->ok()) return out;
  std::istringstream in(r->output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> cols;
    for (std::string c; f >> c;) cols.push_back(c);
    if (cols.size() < 12 || cols[2] == "type" ||
        !std::isdigit(static_cast<unsigned char>(cols[0][0])))
      continue;
    try {
      out.push_back(Listed{static_cast<std::uint32_t>(std::stoul(cols[0])),
                           static_cast<std::uint32_t>(std::stoul(cols[1])),
                           static_cast<std::uint32_t>(std::stoul(cols[3])),
                           static_cast<std::uint32_t>(std::stoul(cols[4])),
                           cols[10] + " " + cols[11]});
    } catch (const std::exception&) {
    }
  }
  return out;
}

// A binary PPM (P6) or PGM (P5) file as JPEG.
std::optional<std::string> netpbm_to_jpeg(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || maxval != 255 || (magic != "P6" && magic != "P5"))
    return std::nullopt;
  in.get();
  const auto offset = static_cast<std::size_t>(in.tellg());
  const int bpp = magic == "P6" ? 3 : 1;
  if (w <= 0 || h <= 0 || bytes.size() < offset + static_cast<std::size_t>(w) * h * bpp)
    return std::nullopt;
  return encode_jpeg(reinterpret_cast<const std::uint8_t*>(bytes.data() + offset), w, h, w * bpp,
                     bpp == 3 ? PixelLayout::Rgb : PixelLayout::Gray);
}

struct TempDir {
  std::filesystem::path d;
  explicit TempDir(std::string_view kind) {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec) /
             fmt::format("nolva-{}-{}-{}", kind, ::getpid(), std::random_device{}());
    if (std::filesystem::create_directory(p, ec)) d = p;
  }
  ~TempDir() {
    std::error_code e;
    if (!d.empty()) std::filesystem::remove_all(d, e);
  }
};

}  // namespace

std::vector<ingest::ExtractedImage> extract_embedded_images(const std::filesystem::path& path) {
  std::vector<ingest::ExtractedImage> out;
  if (::access(kPdfImages, X_OK) != 0) return out;
  const auto listed = list_images(path);
  // Which images to take, by page: each image object once, small ones never, and a page
  // holding an image past the pixel cap not at all (its samples are never decoded).
  std::set<std::string> seen;
  std::map<std::uint32_t, std::set<std::uint32_t>> wanted;
  std::set<std::uint32_t> oversized_pages;
  std::size_t count = 0;
  for (const auto& l : listed) {
    if (static_cast<std::uint64_t>(l.width) * l.height > kMaxImagePixels)
      oversized_pages.insert(l.page);
  }
  for (const auto& l : listed) {
    if (!seen.insert(l.object).second) continue;
    if (l.width < 50 || l.height < 50 || oversized_pages.contains(l.page)) continue;
    if (count >= kMaxImagesPerDocument) break;
    wanted[l.page].insert(l.num);
    ++count;
  }
  TempDir dir("pdfimages");
  if (dir.d.empty()) return out;
  for (const auto& [page, nums] : wanted) {
    // A run over one page numbers that page's images from 0, in the listing's order.
    std::vector<const Listed*> on_page;
    for (const auto& l : listed)
      if (l.page == page) on_page.push_back(&l);
    const auto prefix = dir.d / fmt::format("p{}", page);
    auto r = run_child({kPdfImages, "-q", "-j", "-jp2", "-p", "-f", std::to_string(page), "-l",
                        std::to_string(page), path.string(), prefix.string()},
                       ChildLimits{kToolTimeout, kToolMemory, 1u << 16});
    if (!r || !r->ok()) continue;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.d, ec)) {
      if (e.path().filename().string().starts_with(prefix.filename().string() + "-"))
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      // prefix-PPP-NNN.ext
      const auto stem = f.stem().string();
      const auto dash = stem.rfind('-');
      std::uint32_t num = 0;
      try {
        num = static_cast<std::uint32_t>(std::stoul(stem.substr(dash + 1)));
      } catch (const std::exception&) {
        continue;
      }
      const auto size = std::filesystem::file_size(f, ec);
      if (num >= on_page.size() || !nums.contains(on_page[num]->num) || ec ||
          size > kMaxRenderBytes * 4) {
        std::filesystem::remove(f, ec);
        continue;
      }
      auto bytes = ingest::read_file_bytes(f);
      std::filesystem::remove(f, ec);
      if (!bytes) continue;
      ingest::ExtractedImage img;
      const auto ext = f.extension().string();
      if (ext == ".jpg") {
        img.data = std::move(*bytes);
        img.format = "jpeg";
      } else if (ext == ".jp2") {
        img.data = std::move(*bytes);
        img.format = "jp2";
      } else if (auto jpeg = netpbm_to_jpeg(*bytes)) {
        img.data = std::move(*jpeg);
        img.format = "jpeg";
      } else {
        continue;
      }
      if (img.data.size() < 100) continue;
      img.width = on_page[num]->width;
      img.height = on_page[num]->height;
      img.anchor = page;
      out.push_back(std::move(img));
    }
  }
  return out;
}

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
    auto r = run_child(
        {kPdfToPpm, "-q", "-jpeg", "-jpegopt", "quality=85", "-r", "150", "-singlefile", "-f",
         std::to_string(p), "-l", std::to_string(p), path.string(), prefix.string()},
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

std::expected<ingest::ParseOutput, std::string> parse_with_fallback(
    const std::filesystem::path& path, const FallbackOptions& options) {
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
      return std::unexpected(fmt::format("Failed to read PDF file: {}: {}",
                                         ingest::quoted_path(path), std::strerror(errno)));
    }
  }
  ingest::ParseOutput out;
  out.metadata.engine = kFallbackEngine;
  std::string text;
  if (auto layout = text_of(path, false); !layout) {
    log()->warn("the layout text pass could not read the PDF path={} error={}", path.string(),
                layout.error());
  } else if (!trim_ws(*layout).empty()) {
    text = std::move(*layout);
    log()->info("layout text pass succeeded path={} chars={}", path.string(), text.size());
  } else {
    log()->warn("the layout text pass returned empty text path={}", path.string());
  }
  if (text.empty()) {
    log()->info("no text from the layout pass, trying the stream-order pass path={}",
                path.string());
    if (auto raw = text_of(path, true); !raw) {
      log()->warn("the stream-order text pass also failed path={} error={}", path.string(),
                  raw.error());
    } else if (!trim_ws(*raw).empty()) {
      text = std::move(*raw);
      out.metadata.engine = kFallbackRawEngine;
    }
  }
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
  out.images = extract_embedded_images(path);
  if (low.size() > kMaxPageRenders) {
    log()->warn("低文本页数量超渲染上限,仅渲染前 {} 页 total={} cap={}", kMaxPageRenders,
                low.size(), kMaxPageRenders);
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
          log()->warn("pdfium 渲染扫描页失败,回退 pdftoppm path={} error={}", path.string(),
                      r.error());
        }
      }
    }
    if (renders.empty()) {
      auto r = render_pages_as_images(path, low);
      if (r) {
        renders = std::move(*r);
      } else {
        log()->warn(
            "扫描页渲染不可用(pdfium 与 pdftoppm "
            "均失败);若全文无文本层,该文档将以「未解析出内容」失败并提示用户 "
            "path={} pages={}",
            path.string(), join_pages(low));
      }
    }
    if (!renders.empty()) {
      const std::set<std::uint32_t> low_set(low.begin(), low.end());
      std::erase_if(out.images, [&](const ingest::ExtractedImage& img) {
        return !img.page_render && img.anchor && low_set.contains(*img.anchor);
      });
    }
    for (auto& r : renders) out.images.push_back(std::move(r));
  }
  return out;
}

}  // namespace nolva::rag::pdf
