#include "rag/vault/mime_sniff.hpp"

#include <array>

namespace nolva::rag::vault {
namespace {

struct Signature {
  std::size_t offset;
  std::string_view magic;
  const char* mime;
};

using namespace std::string_view_literals;

constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{4, "ftyp"sv, "video/mp4"},
};

bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

}  // namespace

std::optional<std::string> sniff_mime(std::string_view b) {
  // RIFF containers name their format at offset 8.
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return "image/webp";
  // "BM" alone is too common a text start: require the header's reserved zeros.
  if (has_at(b, 0, "BM") && b.size() >= 14 && b.substr(6, 4) == "\0\0\0\0"sv) return "image/bmp";
  for (const auto& s : kSignatures) {
    if (has_at(b, s.offset, s.magic)) return std::string(s.mime);
  }
  return std::nullopt;
}

}  // namespace nolva::rag::vault
