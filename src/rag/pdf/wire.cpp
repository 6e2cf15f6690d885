#include "rag/pdf/wire.hpp"

#include <cstdint>
#include <cstring>

#include "rag/pdf/extract.hpp"
#include "rag/pdf/fallback.hpp"

namespace nolva::rag::pdf {
namespace {

constexpr std::string_view kMagic = "NOLVAPDF1";

struct Writer {
  std::string s;
  void u64(std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void str(std::string_view v) {
    u64(v.size());
    s.append(v);
  }
  void opt_u32(const std::optional<std::uint32_t>& v) { u64(v ? (1ull << 32) | *v : 0); }
  void opt_str(const std::optional<std::string>& v) {
    u64(v ? 1 : 0);
    if (v) str(*v);
  }
  void strs(const std::vector<std::string>& v) {
    u64(v.size());
    for (const auto& x : v) str(x);
  }
};

struct Reader {
  std::string_view s;
  bool ok = true;
  std::uint64_t u64() {
    std::uint64_t v = 0;
    if (s.size() < sizeof v) {
      ok = false;
      return 0;
    }
    std::memcpy(&v, s.data(), sizeof v);
    s.remove_prefix(sizeof v);
    return v;
  }
  std::string str() {
    const auto n = u64();
    if (!ok || n > s.size()) {
      ok = false;
      return {};
    }
    std::string v(s.substr(0, n));
    s.remove_prefix(n);
    return v;
  }
  std::optional<std::uint32_t> opt_u32() {
    const auto v = u64();
    if (!(v >> 32)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  std::optional<std::string> opt_str() {
    if (u64() == 0) return std::nullopt;
    return str();
  }
  std::size_t count() {
    const auto n = u64();
    if (n > s.size()) ok = false;  // every element takes at least one byte
    return ok ? n : 0;
  }
  std::vector<std::string> strs() {
    std::vector<std::string> v(count());
    for (auto& x : v) x = str();
    return v;
  }
};

}  // namespace

std::string encode_output(const ingest::ParseOutput& out) {
  Writer w;
  w.s.append(kMagic);
  w.u64(out.segments.size());
  for (const auto& s : out.segments) {
    w.str(s.text);
    w.opt_u32(s.page_number);
    w.opt_str(s.section);
  }
  w.u64(out.tables.size());
  for (const auto& t : out.tables) {
    w.strs(t.headers);
    w.u64(t.rows.size());
    for (const auto& r : t.rows) w.strs(r);
    w.opt_str(t.caption);
    w.opt_str(t.title);
    w.opt_u32(t.page_number);
    w.u64(t.ruled ? 1 : 0);
  }
  w.u64(out.images.size());
  for (const auto& i : out.images) {
    w.str(i.data);
    w.str(i.format);
    w.opt_str(i.context);
    w.opt_u32(i.width);
    w.opt_u32(i.height);
    w.opt_u32(i.anchor);
    w.u64(i.page_render ? 1 : 0);
  }
  w.opt_str(out.metadata.title);
  w.opt_str(out.metadata.author);
  w.opt_u32(out.metadata.page_count);
  w.u64(out.metadata.engine == kPdfiumEngine        ? 1
        : out.metadata.engine == kFallbackEngine    ? 2
        : out.metadata.engine == kFallbackRawEngine ? 3
                                                    : 0);
  w.s.append(kMagic);
  return std::move(w.s);
}

std::optional<ingest::ParseOutput> decode_output(std::string_view bytes) {
  if (!bytes.starts_with(kMagic) || !bytes.ends_with(kMagic) || bytes.size() < 2 * kMagic.size()) {
    return std::nullopt;
  }
  Reader r{bytes.substr(kMagic.size(), bytes.size() - 2 * kMagic.size())};
  ingest::ParseOutput out;
  out.segments.resize(r.count());
  for (auto& s : out.segments) {
    s.text = r.str();
    s.page_number = r.opt_u32();
    s.section = r.opt_str();
  }
  out.tables.resize(r.count());
  for (auto& t : out.tables) {
    t.headers = r.strs();
    t.rows.resize(r.count());
    for (auto& row : t.rows) row = r.strs();
    t.caption = r.opt_str();
    t.title = r.opt_str();
    t.page_number = r.opt_u32();
    t.ruled = r.u64() != 0;
  }
  out.images.resize(r.count());
  for (auto& i : out.images) {
    i.data = r.str();
    i.format = r.str();
    i.context = r.opt_str();
    i.width = r.opt_u32();
    i.height = r.opt_u32();
    i.anchor = r.opt_u32();
    i.page_render = r.u64() != 0;
  }
  out.metadata.title = r.opt_str();
  out.metadata.author = r.opt_str();
  out.metadata.page_count = r.opt_u32();
  const auto engine = r.u64();
  if (engine == 1) out.metadata.engine = kPdfiumEngine;
  if (engine == 2) out.metadata.engine = kFallbackEngine;
  if (engine == 3) out.metadata.engine = kFallbackRawEngine;
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return out;
}

}  // namespace nolva::rag::pdf
