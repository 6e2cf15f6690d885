#include "rag/pdf/table_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "rag/pdf/chars.hpp"
#include "rag/pdf/filters.hpp"
#include "util/text.hpp"

namespace nolva::rag::pdf {
namespace {

using Key = std::pair<std::uint32_t, std::uint32_t>;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_table_label(const std::optional<std::string>& section) {
  return section && section->size() > 10 && section->starts_with("table_pdf_p");
}

}  // namespace

std::string table_segment_header(std::uint32_t page, std::uint32_t number) {
  return fmt::format("## 表格 · 第 {} 页 · {}", page, number);
}

std::string table_segment_label(std::uint32_t page, std::uint32_t number) {
  return fmt::format("table_pdf_p{}_n{}", page, number);
}

void merge_cross_page_table_fragments(std::vector<ingest::TextSegment>& segments,
                                      std::vector<ingest::TableData>& tables) {
  if (tables.size() < 2) return;
  std::map<Key, std::size_t> seg_of;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!is_table_label(segments[i].section)) continue;
    std::string_view rest = std::string_view(*segments[i].section).substr(11);
    const auto n = rest.find("_n");
    if (n == std::string_view::npos) continue;
    auto page = parse_u32(rest.substr(0, n));
    auto num = parse_u32(rest.substr(n + 2));
    if (page && num) seg_of[{*page, *num}] = i;
  }
  std::vector<Key> keys;
  std::map<std::uint32_t, std::uint32_t> per_page;
  for (const auto& t : tables) {
    const auto p = t.page_number.value_or(0);
    keys.push_back({p, ++per_page[p]});
  }
  auto header_count = [](const ingest::TableData& t) { return t.headers.size(); };
  std::optional<std::size_t> target;
  std::vector<std::pair<std::size_t, std::size_t>> joins;  // (target, part)
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& T = tables[i];
    const auto tp = T.page_number.value_or(0);
    bool candidate = false;
    if (header_cells_look_like_table_header(T.headers)) {
      if (!target) {
        target = i;
        continue;
      }
      const auto& A = tables[*target];
      const auto ap = A.page_number.value_or(0);
      const bool next_page = tp == ap + 1;
      auto ruled_mismatch = [&] {
        const auto a = header_count(A), t = header_count(T);
        return T.ruled && (a > t ? a - t : t - a) > 1;
      };
      if (header_count(T) < header_count(A) && next_page) {
        candidate = !ruled_mismatch();
      } else if (header_count(T) == header_count(A) && header_count(T) > 0) {
        bool differs = false;
        for (std::size_t k = 0; k < T.headers.size(); ++k) {
          const auto a = trim_ws(A.headers[k]);
          if (a.empty() || a != trim_ws(T.headers[k])) differs = true;
        }
        candidate = differs && next_page && !ruled_mismatch();
      }
      if (!candidate) {
        target = i;
        continue;
      }
    } else {
      if (!target) continue;
      const auto& A = tables[*target];
      const auto a = header_count(A), t = header_count(T);
      if (T.ruled && (a > t ? a - t : t - a) > 1) {
        target = i;
        continue;
      }
      candidate = true;
    }
    if (!candidate) continue;
    const auto& A = tables[*target];
    const auto ap = A.page_number.value_or(0);
    if (fragment_is_likely_prose_block(T.headers)) continue;
    if (tp != ap && tp != ap + 1) {
      target.reset();
      continue;
    }
    auto sa = seg_of.find(keys[*target]);
    auto st = seg_of.find(keys[i]);
    if (sa == seg_of.end() || st == seg_of.end()) continue;
    bool join = st->second <= sa->second + 1;
    if (!join) {
      std::size_t chars = 0;
      for (std::size_t k = sa->second + 1; k < st->second; ++k) {
        if (!is_table_label(segments[k].section)) chars += util::char_count(segments[k].text);
      }
      join = tp == ap ? chars < 81 : chars < 201;
    }
    if (join) {
      joins.emplace_back(*target, i);
    } else {
      target.reset();
    }
  }
  if (joins.empty()) return;
  std::set<std::size_t> drop_tables, drop_segments, grown;
  for (auto [a, t] : joins) {
    auto& A = tables[a];
    const auto& T = tables[t];
    if (std::any_of(T.headers.begin(), T.headers.end(), [](auto& h) { return !trim_ws(h).empty(); })) {
      A.rows.push_back(T.headers);
    }
    A.rows.insert(A.rows.end(), T.rows.begin(), T.rows.end());
    drop_tables.insert(t);
    if (auto s = seg_of.find(keys[t]); s != seg_of.end()) drop_segments.insert(s->second);
    grown.insert(a);
  }
  for (auto a : grown) {
    auto s = seg_of.find(keys[a]);
    if (s == seg_of.end()) continue;
    if (auto md = ingest::render_table_as_markdown(tables[a])) {
      segments[s->second].text = table_segment_header(keys[a].first, keys[a].second) + "\n\n" +
                                 std::string(util::trim_end(*md, util::Space::Unicode));
    }
  }
  for (auto it = drop_tables.rbegin(); it != drop_tables.rend(); ++it) {
    tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  for (auto it = drop_segments.rbegin(); it != drop_segments.rend(); ++it) {
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

}  // namespace nolva::rag::pdf
