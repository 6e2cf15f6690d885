#pragma once

// References between authored knowledge documents and what they point at
// (other documents, datasets, vault images, web pages), found in a document's
// Markdown and kept in the table kb_doc_links, one row per (source file, kind,
// target, raw text). A document's rows are always rebuilt in full from its
// published text. A vanished target's incoming rows are flagged broken rather
// than deleted, so a restored target heals on the next rebuild.
//
// LinksRepo is synchronous; each call takes its own pooled connection and the
// writers run in one IMMEDIATE transaction (all or nothing).

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace nolva::rag::store {

// kind: "kb", "data", "asset" or "url".
struct ExtractedLink {
  std::string kind;
  std::string target;
  std::string raw;                    // the reference as written
  std::optional<std::string> anchor;  // the heading it stands under
  bool operator==(const ExtractedLink&) const = default;
};

struct DocLink {
  std::string src_file_id;
  std::string kind;
  std::string target;
  std::string raw;
  std::optional<std::string> anchor;
  bool is_broken = false;
  bool operator==(const DocLink&) const = default;
};

struct Backlink {
  std::string src_file_id;
  std::string src_display_path;  // the source's id when its file row is gone
  std::string raw;
  std::optional<std::string> anchor;
};

// Members in declaration order; an absent anchor is written as null.
boost::json::value to_json(const DocLink& l);
boost::json::value to_json(const Backlink& b);

// The references of a Markdown text in document order, each (kind, target)
// pair once (the first occurrence wins). References in fenced code blocks and
// on heading lines are not references. Never fails.
std::vector<ExtractedLink> extract_links(std::string_view markdown);

class LinksRepo {
 public:
  explicit LinksRepo(db::DbPool pool) : pool_(std::move(pool)) {}

  // Replaces every row of `src_file_id` with `links` (their own src_file_id is
  // ignored); returns the number of links given. A failure keeps the old rows.
  std::size_t rebuild(const std::string& src_file_id, const std::vector<DocLink>& links) const;
  // Ordered by kind, then target.
  std::vector<DocLink> outgoing(const std::string& src_file_id) const;
  // Ordered by the sources' display paths.
  std::vector<Backlink> backlinks(const std::string& kind, const std::string& target) const;
  std::size_t mark_broken(const std::string& kind, const std::string& target) const;
  std::size_t delete_source(const std::string& src_file_id) const;

 private:
  db::DbPool pool_;
};

}  // namespace nolva::rag::store
