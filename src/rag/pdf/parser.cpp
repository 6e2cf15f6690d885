#include "rag/pdf/parser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "log/logging.hpp"
#include "rag/ingest/route.hpp"
#include "rag/pdf/chars.hpp"
#include "rag/pdf/child.hpp"
#include "rag/pdf/extract.hpp"
#include "rag/pdf/fallback.hpp"
#include "rag/pdf/loader.hpp"
#include "rag/pdf/wire.hpp"

namespace nolva::rag::pdf {
namespace {

auto log() { return logging::get("rag::ingest::parsers::pdf"); }

constexpr int kExitEngineError = 3;
constexpr int kExitNoEngine = 4;

bool ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string_view> kind_of(std::string_view probe) {
  std::size_t skip = 0;
  while (skip < probe.size()) {
    const auto b = static_cast<unsigned char>(probe[skip]);
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == 0xEF || b == 0xBB || b == 0xBF) {
      ++skip;
    } else {
      break;
    }
  }
  const std::string_view p = probe.substr(skip);
  if (p.size() >= 4 && p[0] == '<') {
    if (ieq_prefix(p.substr(1), "svg")) return "SVG 矢量图";
    if (p.size() >= 5 && ieq_prefix(p, "<?xml")) return "XML 文档";
    if (p.size() >= 5 && ieq_prefix(p, "<html")) return "HTML 网页";
    if (p.size() >= 14 && ieq_prefix(p, "<!doctype html")) return "HTML 网页";
  }
  if (!p.empty() && (p[0] == '{' || p[0] == '[')) return "JSON / 文本";
  const std::string_view b = probe;
  if (b.size() >= 8 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "PNG 图片";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "JPEG 图片";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "GIF 图片";
  if (b.size() >= 4) {
    if (b.starts_with(std::string_view("PK\x03\x04", 4)))
      return "ZIP / Office 文档(docx/xlsx/pptx)";
    if (b.starts_with("\xD0\xCF\x11\xE0")) return "旧版 Office 文档(doc/xls/ppt)";
    if (b.starts_with("RIFF")) return "RIFF 媒体(如 webp/wav)";
  }
  return std::nullopt;
}

// The engine pass in this process, with the empty-output check, under the document lock.
// An exception escaping it is an abort: none. The lock is released on every path.
std::optional<std::expected<ingest::ParseResult, std::string>> pdfium_in_process(
    const engine::Api& api, const std::filesystem::path& path) {
  try {
    auto guard = pdfium_document_guard();
    auto out = parse_with_pdfium(api, path);
    if (!out) return std::unexpected(std::move(out.error()));
    return ensure_output_not_empty(std::move(*out), path);
  } catch (...) {
    return std::nullopt;
  }
}

enum class PassEnd { Output, Error, Abort, NoEngine };

struct Pass {
  PassEnd end;
  ingest::ParseOutput output;
  std::string error;
};

Pass pdfium_isolated(const PdfSettings& s, const std::filesystem::path& path) {
  ChildLimits limits{s.timeout, s.memory_bytes, 1ull << 30};
  std::string why;
  auto r =
      run_child({s.worker_exe.string(), std::string(kWorkerFlag), path.string()}, limits, &why);
  if (!r) return Pass{PassEnd::Abort, {}, why};
  if (r->exit_code == kExitNoEngine) return Pass{PassEnd::NoEngine, {}, {}};
  if (r->exit_code == kExitEngineError && !r->timed_out) return Pass{PassEnd::Error, {}, r->output};
  if (r->ok()) {
    if (auto out = decode_output(r->output)) return Pass{PassEnd::Output, std::move(*out), {}};
  }
  return Pass{PassEnd::Abort,
              {},
              r->timed_out ? "timed out"
              : r->signal  ? fmt::format("signal {}", *r->signal)
                           : "no result"};
}

}  // namespace

std::optional<std::string> sniff_non_pdf(std::uint64_t size, std::string_view probe) {
  if (probe.size() >= 5 && probe.find("%PDF-") != std::string_view::npos) return std::nullopt;
  const auto kind = kind_of(probe);
  if (kind && *kind == "SVG 矢量图" && size < 4096) {
    return fmt::format(
        "这份「.pdf」其实是一张 {} 字节的缩略图占位符(一个色块+文件名的 "
        "SVG),并不是发票本身。多半是从聊天/预览卡片/云盘拖拽时,"
        "拿到的是渲染出来的预览图块而非真文件。请点「选择文件」,从磁盘里挑出真正的发票文件(图片 "
        ".jpg/.png 或真 PDF 都可以)重新上传——"
        "图片发票会自动走 OCR 识别。",
        size);
  }
  return fmt::format(
      "文件扩展名是 .pdf,但内容不是 "
      "PDF{}。它更像是被误传的其他文件(如从某处拖拽时拿到的图标/预览占位图),而非你的原始 PDF;"
      "请重新选择真正的 PDF 文件上传",
      kind ? fmt::format("(实际像:{})", *kind) : std::string());
}

ingest::ParseResult ensure_output_not_empty(ingest::ParseOutput out,
                                            const std::filesystem::path& path) {
  const bool text =
      std::any_of(out.segments.begin(), out.segments.end(),
                  [](const ingest::TextSegment& s) { return !trim_ws(s.text).empty(); });
  if (text || !out.images.empty()) return out;
  const std::string engine(out.metadata.engine.value_or("unknown"));
  const auto name =
      path.has_filename() ? ingest::quoted_path(path.filename()) : std::string("\"\"");
  return std::unexpected(
      fmt::format("PDF 未解析出任何文本或图片(引擎: {},文件 "
                  "{})。常见原因:文件截断/损坏、加密,或为无文本层的扫描件且页面渲染不可用;"
                  "请确认原始文件可正常打开后重试",
                  engine, name));
}

ingest::ParseResult PdfParser::parse(const std::filesystem::path& path) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return std::unexpected(
        fmt::format("无法读取文件信息: {}: {}", ingest::quoted_path(path), ec.message()));
  if (size < 128) {
    return std::unexpected(fmt::format(
        "文件仅 {} 字节,不是有效的 "
        "PDF(可能是云盘占位文件未下载、下载中断或已损坏);请确认原始文件可正常打开后重新上传",
        size));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("无法打开文件: {}: {}", ingest::quoted_path(path), std::strerror(errno)));
  }
  std::array<char, 1024> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (auto refusal = sniff_non_pdf(
          size, std::string_view(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0))) {
    return std::unexpected(std::move(*refusal));
  }

  FallbackOptions fallback;
  if (!settings_.worker_exe.empty()) {
    auto pass = pdfium_isolated(settings_, path);
    switch (pass.end) {
      case PassEnd::Output:
        return ensure_output_not_empty(std::move(pass.output), path);
      case PassEnd::Error:
        log()->warn("PDFium parsing failed, falling back to the text tool path={} error={}",
                    path.string(), pass.error);
        break;
      case PassEnd::Abort:
        log()->warn("PDFium parsing aborted, falling back to the text tool path={} reason={}",
                    path.string(), pass.error);
        break;
      case PassEnd::NoEngine:
        break;
    }
  } else if (const auto* api = pdfium()) {
    fallback.render_with_pdfium = true;
    auto pass = pdfium_in_process(*api, path);
    if (pass && *pass) return std::move(**pass);
    if (pass) {
      log()->warn("PDFium parsing failed, falling back to the text tool path={} error={}",
                  path.string(), pass->error());
    } else {
      log()->warn("PDFium parsing aborted, falling back to the text tool path={}", path.string());
    }
  }
  auto out = parse_with_fallback(path, fallback);
  if (!out) return std::unexpected(std::move(out.error()));
  return ensure_output_not_empty(std::move(*out), path);
}

void install_pdf_parser(PdfSettings settings) {
  ingest::register_parser("pdf", [settings] { return std::make_unique<PdfParser>(settings); });
}

std::optional<int> run_worker_if_requested(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != kWorkerFlag) return std::nullopt;
  // The result goes to the original standard output; anything else printed (log lines)
  // goes where standard error goes.
  const int result_fd = ::dup(1);
  ::dup2(2, 1);
  const auto* api = pdfium();
  if (api == nullptr) return kExitNoEngine;
  auto out = parse_with_pdfium(*api, argv[2]);
  const std::string bytes = out ? encode_output(*out) : out.error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(result_fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    done += static_cast<std::size_t>(w);
  }
  ::close(result_fd);
  return out ? 0 : kExitEngineError;
}

}  // namespace nolva::rag::pdf
