#include "rag/vault/path.hpp"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rag/vault/unicode_space.hpp"

namespace nolva::rag::vault::path {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its code point and length, or a
// length of 0 when the bytes are not valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Code points of valid UTF-8 text with their byte offsets; nullopt when the
// text is not valid UTF-8.
struct CodePoint {
  char32_t cp;
  std::size_t at;
  std::size_t len;
};
std::optional<std::vector<CodePoint>> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (len == 0) return std::nullopt;
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

std::optional<std::string> to_nfc(std::string_view s) {
  std::unique_ptr<gchar, decltype(&g_free)> out(
      g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFC), &g_free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> out(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), &g_free);
  return std::string(out.get());
}

std::string PathError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "empty path";
    case Kind::ParentSegment:
      return "path contains '..' segment";
    case Kind::ControlChar:
      return "path contains control or null character";
    case Kind::Absolute:
      return "path is absolute";
    case Kind::InvalidComponent:
      return "invalid path component: " + component;
  }
  return {};
}

std::expected<std::string, PathError> normalize_display_path(std::string_view text) {
  using K = PathError::Kind;
  auto cps = code_points(text);
  // Text that is not UTF-8 cannot be shown; refuse it rather than guess.
  if (!cps) return std::unexpected(PathError{K::InvalidComponent, lossy_text(text)});
  std::string_view trimmed = trim_ws(text);
  if (trimmed.empty()) return std::unexpected(PathError{K::Empty, {}});
  if (trimmed[0] == '/' || trimmed[0] == '\\') return std::unexpected(PathError{K::Absolute, {}});
  auto first_len = decode(trimmed, 0).second;
  if (first_len < trimmed.size() && trimmed[first_len] == ':') {
    return std::unexpected(PathError{K::Absolute, {}});
  }
  std::string slashed(trimmed);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // NFC is applied per segment, after the segment checks: it never changes
  // "/", ".", or control characters, and a NUL byte must not reach the
  // normaliser, which ends its output at one.
  std::string out;
  std::string_view rest = slashed;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg != ".") {
      if (seg == "..") return std::unexpected(PathError{K::ParentSegment, {}});
      auto seg_cps = code_points(seg);
      for (const auto& c : *seg_cps) {
        if (is_control(c.cp)) return std::unexpected(PathError{K::ControlChar, {}});
      }
      auto nfc = to_nfc(seg);
      if (!nfc) return std::unexpected(PathError{K::InvalidComponent, std::string(seg)});
      std::string_view cut = *nfc;
      while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);
      if (cut.empty()) return std::unexpected(PathError{K::InvalidComponent, *nfc});
      if (!out.empty()) out += '/';
      out += cut;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::unexpected(PathError{K::Empty, {}});
  return out;
}

std::expected<std::string, PathError> sanitize_filename(std::string_view text) {
  if (text.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(PathError{PathError::Kind::InvalidComponent, "contains separator"});
  }
  return normalize_display_path(text);
}

bool is_hidden_or_junk(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" ||
         name.starts_with("._") || name.starts_with(".git");
}

}  // namespace nolva::rag::vault::path
