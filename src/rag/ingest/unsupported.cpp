#include "rag/ingest/unsupported.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace nolva::rag::ingest {

namespace {

struct KindInfo {
  UnsupportedKind kind;
  std::initializer_list<std::string_view> exts;
  std::string_view message;
};

const std::array<KindInfo, 13>& kinds() {
  static const std::array<KindInfo, 13> table = {{
      {UnsupportedKind::kImage,
       {"png", "jpg", "gif", "bmp", "tif", "ico", "svg", "jpeg", "webp", "tiff", "heic", "heif"},
       "图像文件（.{}）暂不支持文本解析；接入 OCR/视觉模型后可启用"},
      {UnsupportedKind::kAudio,
       {"mp3", "wav", "ogg", "m4a", "aac", "wma", "flac", "opus"},
       "音频文件（.{}）暂不支持；接入语音转写后可启用"},
      {UnsupportedKind::kVideo,
       {"mp4", "mkv", "mov", "avi", "flv", "m4v", "wmv", "mpg", "webm", "mpeg"},
       "视频文件（.{}）暂不支持"},
      {UnsupportedKind::kArchive,
       {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "tgz", "tbz", "iso", "dmg"},
       "压缩包（.{}）暂不支持，请解压后再上传"},
      {UnsupportedKind::kExecutable,
       {"so", "exe", "dll", "bin", "jar", "war", "msi", "deb", "rpm", "pkg", "app", "wasm", "dylib",
        "class"},
       "可执行/库文件（.{}）已忽略"},
      {UnsupportedKind::kDatabase,
       {"db", "mdb", "accdb", "sqlite", "sqlite3"},
       "数据库文件（.{}）暂不支持"},
      {UnsupportedKind::kDesignFile,
       {"ai", "xd", "psd", "fig", "indd", "sketch"},
       "设计稿文件（.{}）暂不支持，请导出为 PDF/PNG 后上传"},
      {UnsupportedKind::kLegacyOffice,
       {"doc", "ppt"},
       "Office 97-2003 旧二进制格式（.{}）暂不支持，请在 Office / WPS 中另存为 .docx / .pptx "
       "后上传"},
      {UnsupportedKind::kMacroOffice,
       {"docm", "xlsm", "pptm"},
       "含宏 Office 文件（.{}）暂不支持，请另存为非 macro 格式（.docx / .xlsx / .pptx）"},
      {UnsupportedKind::kOpenDocument,
       {"odt", "ods", "odp"},
       "OpenDocument 格式（.{}）暂不支持，请导出为 PDF 或 .docx / .xlsx 后上传"},
      {UnsupportedKind::kIWork,
       {"pages", "numbers"},
       "iWork 格式（.{}）暂不支持，请导出为 PDF 后上传"},
      {UnsupportedKind::kEbook,
       {"azw", "cbz", "cbr", "epub", "mobi", "azw3"},
       "电子书格式（.{}）暂不支持，请导出为 PDF / Markdown 后上传"},
      {UnsupportedKind::kOther, {}, "文件类型 .{} 暂不支持"},
  }};
  return table;
}

}  // namespace

std::optional<UnsupportedKind> classify_unsupported(std::string_view ext) {
  for (const auto& k : kinds())
    for (const auto e : k.exts)
      if (e == ext) return k.kind;
  return std::nullopt;
}

std::string user_message(UnsupportedKind kind, std::string_view ext) {
  for (const auto& k : kinds())
    if (k.kind == kind) return fmt::format(fmt::runtime(k.message), ext);
  return fmt::format("文件类型 .{} 暂不支持", ext);
}

}  // namespace nolva::rag::ingest
