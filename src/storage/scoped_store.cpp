#include "storage/scoped_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "rag/vault/unicode_space.hpp"

namespace nolva::storage::scoped_store {

namespace fs = std::filesystem;

namespace {

std::string collapse_dot_pairs(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') {
      out += '_';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string sanitize(std::string_view text) {
  const auto t = rag::vault::trim_ws(text);
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '.' || c == '_' || c == '-') ? static_cast<char>(c) : '_';
      ++i;
    } else {
      out += '_';
      i += std::min(utf8_length(c), t.size() - i);
    }
  }
  return collapse_dot_pairs(out);
}

std::string sanitize_unicode(std::string_view text) {
  const auto t = rag::vault::trim_ws(text);
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      const bool bad =
          c < 0x20 || c == 0x7F ||
          std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
      out += bad ? '_' : static_cast<char>(c);
      ++i;
      continue;
    }
    const auto n = std::min(utf8_length(c), t.size() - i);
    // U+0080..U+009F (C1 controls) are encoded C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      out += '_';
    } else {
      out.append(t.substr(i, n));
    }
    i += n;
  }
  return collapse_dot_pairs(out);
}

bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<fs::path, Error> ScopedStore::confined(std::string_view rel) const {
  std::error_code ec;
  const fs::path joined = root / fs::path(std::string(rel));
  const fs::path target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(fmt::format("canonicalize {}: {}", joined.string(), ec.message()));
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;
  if (!is_inside(target, canonical_root))
    return std::unexpected(
        fmt::format("refusing to touch path outside store root: {}", target.string()));
  return target;
}

std::expected<void, Error> ScopedStore::remove_file(std::string_view rel) const {
  auto target = confined(rel);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  fs::remove(*target, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace nolva::storage::scoped_store
