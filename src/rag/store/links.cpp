#include "rag/store/links.hpp"

#include <boost/json/object.hpp>
#include <set>
#include <utility>

#include "rag/vault/rag_error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::rag::store {
namespace {

constexpr std::string_view kBlobPath = "/api/rag/blobs/";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The heading text of a "# …" to "###### …" line, or nothing for any other line.
std::optional<std::string_view> heading_of(std::string_view trimmed) {
  std::size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6 || hashes >= trimmed.size() || trimmed[hashes] != ' ') {
    return std::nullopt;
  }
  auto text = util::trim(trimmed.substr(hashes + 1));
  return util::trim(util::trim_end_chars(text, "#"));
}

void wiki_refs(std::string_view line, std::vector<ExtractedLink>& out) {
  std::size_t i = 0;
  while (i + 1 < line.size()) {
    if (line.compare(i, 2, "[[") != 0 || line.size() - (i + 2) < 2) {
      ++i;
      continue;
    }
    const auto close = line.find("]]", i + 2);
    const auto reopen = line.find("[[", i + 2);
    if (close == std::string_view::npos || (reopen != std::string_view::npos && reopen < close)) {
      ++i;
      continue;
    }
    const auto inner = line.substr(i + 2, close - (i + 2));
    i = close + 2;
    if (inner.size() < 3) continue;
    std::string_view kind;
    std::string_view rest;
    for (auto [prefix, k] : {std::pair{"kb:", "kb"}, {"file:", "kb"}, {"data:", "data"}}) {
      if (inner.starts_with(prefix)) {
        kind = k;
        rest = inner.substr(std::string_view(prefix).size());
        break;
      }
    }
    const auto target = util::trim(rest);
    if (kind.empty() || target.empty()) continue;
    out.push_back({std::string(kind), std::string(target), "[[" + std::string(inner) + "]]", {}});
  }
}

void asset_refs(std::string_view line, std::vector<ExtractedLink>& out) {
  for (auto at = line.find(kBlobPath); at != std::string_view::npos;
       at = line.find(kBlobPath, at + 1)) {
    auto end = at + kBlobPath.size();
    while (end < line.size() && is_ascii_alnum(line[end])) ++end;
    const auto hash = line.substr(at + kBlobPath.size(), end - at - kBlobPath.size());
    if (!hash.empty())
      out.push_back({"asset", std::string(hash), std::string(line.substr(at, end - at)), {}});
  }
}

// Trailing punctuation that closes a sentence or bracket rather than the address.
std::string_view strip_url_tail(std::string_view url) {
  static constexpr std::string_view kTails[] = {".", ",", ";",  ":",  "!",  "?",  ")",
                                                "]", "}", "。", "、", "】", "」", "》"};
  for (bool cut = true; cut;) {
    cut = false;
    for (auto t : kTails) {
      if (url.ends_with(t)) {
        url.remove_suffix(t.size());
        cut = true;
      }
    }
  }
  return url;
}

void url_refs(std::string_view line, std::vector<ExtractedLink>& out) {
  for (std::string_view scheme : {"https://", "http://"}) {
    for (auto at = line.find(scheme); at != std::string_view::npos;
         at = line.find(scheme, at + 1)) {
      auto end = at;
      while (end < line.size()) {
        const char c = line[end];
        if (is_ascii_space(c) || c == '"' || c == '\'' || c == ')' || c == '>' || c == ']') break;
        ++end;
      }
      auto url = line.substr(at, end - at);
      if (url.find(kBlobPath) != std::string_view::npos) continue;
      url = strip_url_tail(url);
      if (url.size() <= scheme.size()) continue;
      out.push_back({"url", std::string(url), std::string(url), {}});
    }
  }
}

std::optional<std::string> opt_text(db::Statement& st, int col) { return st.column_opt_text(col); }

}  // namespace

boost::json::value to_json(const DocLink& l) {
  boost::json::object o;
  o["src_file_id"] = l.src_file_id;
  o["kind"] = l.kind;
  o["target"] = l.target;
  o["raw"] = l.raw;
  o["anchor"] = l.anchor ? boost::json::value(*l.anchor) : boost::json::value(nullptr);
  o["is_broken"] = l.is_broken;
  return o;
}

boost::json::value to_json(const Backlink& b) {
  boost::json::object o;
  o["src_file_id"] = b.src_file_id;
  o["src_display_path"] = b.src_display_path;
  o["raw"] = b.raw;
  o["anchor"] = b.anchor ? boost::json::value(*b.anchor) : boost::json::value(nullptr);
  return o;
}

std::vector<ExtractedLink> extract_links(std::string_view markdown) {
  std::vector<ExtractedLink> result;
  std::set<std::pair<std::string, std::string>> seen;
  std::optional<std::string> anchor;
  std::optional<std::string_view> fence;  // "```" or "~~~" while inside a fenced block
  std::vector<ExtractedLink> found;
  std::size_t start = 0;
  while (start <= markdown.size()) {
    auto nl = markdown.find('\n', start);
    if (nl == std::string_view::npos) nl = markdown.size();
    const auto line = markdown.substr(start, nl - start);
    start = nl + 1;
    const auto trimmed = util::trim_start(line);
    if (fence) {
      if (trimmed.starts_with(*fence)) fence.reset();
      continue;
    }
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      fence = trimmed.substr(0, 3);
      continue;
    }
    if (auto heading = heading_of(trimmed)) {
      if (!heading->empty()) anchor = std::string(*heading);
      continue;
    }
    found.clear();
    wiki_refs(line, found);
    asset_refs(line, found);
    url_refs(line, found);
    for (auto& link : found) {
      if (!seen.emplace(link.kind, link.target).second) continue;
      link.anchor = anchor;
      result.push_back(std::move(link));
    }
  }
  return result;
}

std::size_t LinksRepo::rebuild(const std::string& src_file_id,
                               const std::vector<DocLink>& links) const {
  const int64_t now = util::now_ms();
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    conn->execute("DELETE FROM kb_doc_links WHERE src_file_id = ?1", src_file_id);
    auto st = conn->prepare(
        "INSERT OR REPLACE INTO kb_doc_links\n"
        "(src_file_id, kind, target, raw, anchor, is_broken, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto& l : links) {
      st.bind_all(src_file_id, l.kind, l.target, l.raw, l.anchor, l.is_broken, now);
      st.run();
      st.reset();
    }
    tx.commit();
    return links.size();
  });
}

std::vector<DocLink> LinksRepo::outgoing(const std::string& src_file_id) const {
  return with_rag_errors([&] {
    std::vector<DocLink> out;
    auto conn = pool_.get();
    auto st = conn->prepare(
        "SELECT src_file_id, kind, target, raw, anchor, is_broken\n"
        "FROM kb_doc_links WHERE src_file_id = ?1 ORDER BY kind, target");
    st.bind_all(src_file_id);
    while (st.step()) {
      out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                     opt_text(st, 4), st.column_int64(5) != 0});
    }
    return out;
  });
}

std::vector<Backlink> LinksRepo::backlinks(const std::string& kind,
                                           const std::string& target) const {
  return with_rag_errors([&] {
    std::vector<Backlink> out;
    auto conn = pool_.get();
    auto st = conn->prepare(
        "SELECT l.src_file_id, COALESCE(f.display_path, l.src_file_id), l.raw, l.anchor\n"
        "FROM kb_doc_links l\n"
        "LEFT JOIN rag_files f ON f.id = l.src_file_id\n"
        "WHERE l.kind = ?1 AND l.target = ?2\n"
        "ORDER BY 2");
    st.bind_all(kind, target);
    while (st.step()) {
      out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), opt_text(st, 3)});
    }
    return out;
  });
}

std::size_t LinksRepo::mark_broken(const std::string& kind, const std::string& target) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto n = conn->execute(
        "UPDATE kb_doc_links SET is_broken = 1 WHERE kind = ?1 AND target = ?2", kind, target);
    tx.commit();
    return static_cast<std::size_t>(n);
  });
}

std::size_t LinksRepo::delete_source(const std::string& src_file_id) const {
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    const auto n = conn->execute("DELETE FROM kb_doc_links WHERE src_file_id = ?1", src_file_id);
    tx.commit();
    return static_cast<std::size_t>(n);
  });
}

}  // namespace nolva::rag::store
