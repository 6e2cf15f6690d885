#include "shell/assets.hpp"

#include <zstd.h>

#include <algorithm>
#include <cctype>

#include "log/logging.hpp"
#include "shell/context.hpp"

namespace nolva::shell {

const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  const auto size = ZSTD_getFrameContentSize(entry.data, entry.size);
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  std::string out(size, '\0');
  const auto n = ZSTD_decompress(out.data(), out.size(), entry.data, entry.size);
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string repair_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are ill-formed too.
      uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

std::string_view extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string normalize_asset_path(std::string_view request_path) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string decoded;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      const int hi = hex_value(p[i + 1]);
      const int lo = hex_value(p[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(p[i]);
  }
  std::string out = repair_utf8(decoded);
  if (out.empty()) out = "index.html";
  if (out.starts_with('/')) out.erase(0, 1);
  return out;
}

std::string media_type(std::string_view path, std::string_view content) {
  std::string ext(extension(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},     {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},      {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},      {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  if (content.starts_with("\x89PNG")) return "image/png";
  if (content.starts_with("<!DOCTYPE html") || content.starts_with("<!doctype html") ||
      content.starts_with("<html")) {
    return "text/html";
  }
  return "application/octet-stream";
}

std::optional<SchemeResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string path = normalize_asset_path(request_path);
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const auto* entry = table.find(candidates[i]);
    if (entry == nullptr) continue;
    auto body = decompress(*entry);
    if (!body) continue;
    if (i > 0) {
      logging::get("shell::assets")
          ->debug("asset {} not found, serving {}", path, candidates[i]);
    }
    SchemeResponse r;
    r.status = 200;
    r.content_type = media_type(candidates[i], *body);
    r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = std::move(*body);
    return r;
  }
  return std::nullopt;
}

}  // namespace nolva::shell
