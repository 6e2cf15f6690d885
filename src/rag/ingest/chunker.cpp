#include "rag/ingest/chunker.hpp"

#include <algorithm>

#include "rag/vault/unicode_space.hpp"

namespace nolva::rag::ingest {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTableContinued = "\n（表格续，下一块继续）";

struct Piece {
  std::string text;
  bj::object metadata;
  bool table = false;
};

// Decodes one code point at `i` (advancing it); a stray byte counts as one character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

using vault::trim_ws;

bool labelled(const bj::object& metadata, std::string_view prefix, std::size_t min_bytes) {
  const auto* s = metadata.if_contains("section");
  if (s == nullptr || !s->is_string()) return false;
  const std::string_view label = s->get_string();
  return label.size() >= min_bytes && label.starts_with(prefix);
}

bool is_table_label(const bj::object& metadata) {
  return labelled(metadata, "table_", 6) || labelled(metadata, "tablerow:", 9);
}

bool is_separator_line(std::string_view line) {
  auto t = trim_ws(line);
  if (!t.starts_with('|')) return false;
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::size_t cells = 0;
  std::size_t start = 0;
  while (true) {
    const auto bar = t.find('|', start);
    const auto cell = trim_ws(t.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (cell.empty() || cell.find_first_not_of("-: ") != std::string_view::npos ||
        std::count(cell.begin(), cell.end(), '-') < 3)
      return false;
    ++cells;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells > 0;
}

// A table over the budget, cut row-wise with the head repeated in every part.
std::vector<std::string> table_parts(const std::string& text, std::size_t chunk_size) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    lines.push_back(
        std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t sep = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_separator_line(lines[i])) {
      sep = i;
      break;
    }
  }
  std::vector<std::string_view> data;
  if (sep < lines.size())
    for (std::size_t i = sep + 1; i < lines.size(); ++i)
      if (!trim_ws(lines[i]).empty()) data.push_back(lines[i]);
  if (sep == lines.size() || sep == 0 || data.empty()) return {text};
  std::string head;
  for (std::size_t i = 0; i <= sep; ++i) (head += lines[i]) += '\n';
  const auto head_tokens = estimate_tokens(head);
  std::vector<std::string> parts;
  std::string part = head;
  std::size_t total = head_tokens;
  bool has_row = false;
  for (const auto line : data) {
    total += estimate_tokens(line) + 1;
    if (has_row && total > chunk_size) {
      part += kTableContinued;
      parts.push_back(std::move(part));
      part = head;
      total = head_tokens + estimate_tokens(line) + 1;
    }
    (part += line) += '\n';
    has_row = true;
  }
  parts.push_back(std::move(part));
  return parts;
}

// Sentences of ordinary text; white space around each is trimmed.
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  auto flush = [&] {
    const auto t = trim_ws(buf);
    if (!t.empty()) out.emplace_back(t);
    buf.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    buf.append(text.substr(start, i - start));
    bool end = false;
    if (c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?') {
      end = true;
    } else if (c == U'.') {
      std::size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      end = j == text.size() || text[j] == '\n' || (j > i && text[j] >= 'A' && text[j] <= 'Z');
    } else if (c == U'\n' && i < text.size() && text[i] == '\n') {
      buf += '\n';
      ++i;
      end = true;
    }
    if (end) flush();
  }
  flush();
  return out;
}

// A sentence over the budget cut into runs that each fit it, at code-point boundaries
// (the last white space of a run when there is one in its second half): one line of
// 5,000 letters must not become a single oversized chunk.
std::vector<std::string> hard_split(std::string sentence, std::size_t chunk_size) {
  if (chunk_size == 0 || estimate_tokens(sentence) <= chunk_size) return {std::move(sentence)};
  std::vector<std::string> out;
  std::string_view rest = sentence;
  while (!rest.empty()) {
    std::size_t cjk = 0, other = 0, i = 0, last_space = 0;
    while (i < rest.size()) {
      std::size_t j = i;
      const char32_t c = next_code_point(rest, j);
      const bool wide = (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
                        (c >= 0xFF00 && c <= 0xFFEF);
      const std::size_t tokens = cjk + wide + (other + !wide + 3) / 4;
      if (tokens > chunk_size && i > 0) break;
      wide ? ++cjk : ++other;
      if (c == U' ' || c == U'\n' || c == U'\t') last_space = j;
      i = j;
    }
    if (i < rest.size() && last_space > i / 2) i = last_space;
    const auto piece = trim_ws(rest.substr(0, i));
    if (!piece.empty()) out.emplace_back(piece);
    rest.remove_prefix(i);
  }
  return out;
}

std::string_view last_line(std::string_view text) {
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n'))
    text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  return nl == std::string_view::npos ? text : text.substr(nl + 1);
}

std::string_view joiner(std::string_view so_far, std::string_view next) {
  if (next.starts_with('#') || next.starts_with('|') || next.starts_with("- ") ||
      next.starts_with("1. "))
    return "\n\n";
  const auto last = last_line(so_far);
  if (vault::trim_end_ws(last).ends_with('|') || last.starts_with('#')) return "\n\n";
  return " ";
}

}  // namespace

std::size_t estimate_tokens(std::string_view text) {
  std::size_t cjk = 0, other = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFF00 && c <= 0xFFEF))
      ++cjk;
    else
      ++other;
  }
  return cjk + (other + 3) / 4;
}

std::vector<ChunkData> TextChunker::chunk(const std::vector<TextSegment>& segments) const {
  const std::size_t small_table = std::max(chunk_size_ / 4, min_chunk_tokens_ * 4);
  std::vector<Piece> pieces;
  for (const auto& seg : segments) {
    std::optional<std::string> label = seg.section;
    bool table = false;
    if (label && label->size() >= 6 && label->starts_with("table_")) {
      table = estimate_tokens(seg.text) >= small_table;
      if (!table) label.reset();
    } else if (label && label->size() >= 9 && label->starts_with("tablerow:")) {
      table = true;
    }
    bj::object meta;
    meta.emplace("page_number", seg.page_number ? bj::value(*seg.page_number) : bj::value(nullptr));
    meta.emplace("section", label ? bj::value(*label) : bj::value(nullptr));
    if (table) {
      const auto parts = estimate_tokens(seg.text) <= chunk_size_
                             ? std::vector<std::string>{seg.text}
                             : table_parts(seg.text, chunk_size_);
      for (const auto& p : parts) pieces.push_back({p, meta, true});
    } else {
      for (auto& s : sentences(seg.text))
        for (auto& part : hard_split(std::move(s), chunk_size_))
          pieces.push_back({std::move(part), meta, false});
    }
  }

  std::vector<ChunkData> chunks;
  const std::size_t n = pieces.size();
  std::size_t start = 0;
  while (start < n) {
    std::string text;
    std::size_t total = 0;
    std::size_t i = start;
    bool lone_table = false;
    bool closed_by_table = false;
    while (i < n) {
      const auto& p = pieces[i];
      if (p.table) {
        if (!text.empty()) {
          closed_by_table = true;
          break;
        }
        text = p.text;
        ++i;
        lone_table = true;
        break;
      }
      total += estimate_tokens(p.text);
      if (total > chunk_size_ && !text.empty()) break;
      if (!text.empty()) text += joiner(text, p.text);
      text += p.text;
      ++i;
    }
    const auto tokens = estimate_tokens(text);
    if (tokens >= min_chunk_tokens_ || lone_table)
      chunks.push_back({std::move(text), pieces[start].metadata, chunks.size(), tokens});
    if (i == n) break;
    // No overlap after a table, nor out of text that a table closed: the next chunk
    // would otherwise repeat that text, and the merge step would glue the repeats back.
    if (lone_table || closed_by_table) {
      start = i;
      continue;
    }
    std::size_t walk = i;
    std::size_t carried = 0;
    while (walk > start) {
      const auto& before = pieces[walk - 1];
      if (before.table) break;
      carried += estimate_tokens(before.text);
      --walk;
      if (carried >= overlap_) break;
    }
    start = std::max(start + 1, walk);
  }

  if (chunks.size() <= 1) return chunks;
  std::vector<ChunkData> merged;
  for (auto& c : chunks) {
    if (!merged.empty()) {
      auto& prev = merged.back();
      if (!is_table_label(prev.metadata) && !is_table_label(c.metadata) &&
          prev.token_count + c.token_count <= chunk_size_) {
        if (!prev.content.empty()) prev.content += joiner(prev.content, c.content);
        prev.content += c.content;
        prev.token_count = estimate_tokens(prev.content);
        continue;
      }
    }
    merged.push_back(std::move(c));
  }
  for (std::size_t k = 0; k < merged.size(); ++k) merged[k].chunk_index = k;
  return merged;
}

}  // namespace nolva::rag::ingest
