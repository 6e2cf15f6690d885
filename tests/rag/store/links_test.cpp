#include "rag/store/links.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "util/json.hpp"

namespace nolva::rag::store {
namespace {

using Links = std::vector<ExtractedLink>;
std::optional<std::string> none;

TEST(RagLinks, ExtractionTable) {
  struct Case {
    const char* name;
    std::string markdown;
    Links want;
  };
  const std::vector<Case> cases = {
      {"heading anchors a wiki link",
       "## Setup\n[[kb: Install guide]]\n",
       {{"kb", "Install guide", "[[kb: Install guide]]", "Setup"}}},
      {"no anchor before any heading",
       "see [[data:sales]]\n# After\n",
       {{"data", "sales", "[[data:sales]]", none}}},
      {"fenced blocks and heading lines are skipped",
       "```\n[[kb:a]]\n~~~\n[[kb:b]]\n```\n~~~\n[[kb:c]]\n~~~\n# [[kb:d]] https://x.org\n",
       {}},
      {"first occurrence wins",
       "[[kb:Guide]]\n# H\n[[kb: Guide ]]\n",
       {{"kb", "Guide", "[[kb:Guide]]", none}}},
      {"file prefix is kb; capitals and empty targets give nothing",
       "[[file:x.md]] [[KB:y]] [[kb:]] [[kb:   ]] [[ab]]",
       {{"kb", "x.md", "[[file:x.md]]", none}}},
      {"a second opening gives up the first",
       "[[ [[kb:inner]]",
       {{"kb", "inner", "[[kb:inner]]", none}}},
      {"url tails and quotes",
       "(see https://a.org/x). \"http://b.org/q\" https:// 见https://c.cn/p。",
       {{"url", "https://a.org/x", "https://a.org/x", none},
        {"url", "https://c.cn/p", "https://c.cn/p", none},
        {"url", "http://b.org/q", "http://b.org/q", none}}},
      {"blob paths are assets, never urls",
       "![img](/api/rag/blobs/ab12Cd) https://h.org/api/rag/blobs/ef34",
       {{"asset", "ab12Cd", "/api/rag/blobs/ab12Cd", none},
        {"asset", "ef34", "/api/rag/blobs/ef34", none}}},
      {"seven hashes make an ordinary line; trailing hashes leave the heading",
       "## Title ##\n####### [[kb:x]]\n",
       {{"kb", "x", "[[kb:x]]", "Title"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_links(c.markdown), c.want) << c.name;
}

void add_file(const db::DbPool& pool, const std::string& id, const std::string& path) {
  auto conn = pool.get();
  conn->execute(
      "INSERT OR IGNORE INTO rag_blobs (hash, rel_path, size_bytes, created_at) VALUES ('h', 'h', "
      "0, 0)");
  conn->execute(
      "INSERT INTO rag_files (id, namespace, display_path, original_filename, blob_hash, "
      "size_bytes, source_type, status, uploaded_at) VALUES (?1, 'default', ?2, ?2, 'h', 0, "
      "'upload', 'ready', 0)",
      id, path);
}

TEST(RagLinks, RepoRebuildOutgoingBacklinksAndBreakage) {
  test::RagDb db;
  LinksRepo repo(db.pool);
  add_file(db.pool, "f-b", "b/notes.md");
  const std::vector<DocLink> a_links = {
      {"ignored", "url", "https://z.org", "https://z.org", none, false},
      {"", "kb", "Guide", "[[kb:Guide]]", "Intro", false},
      {"", "kb", "Guide", "[[kb:Guide]]", "Intro", false},  // same key: one row
  };
  EXPECT_EQ(repo.rebuild("f-a", a_links), 3U);
  repo.rebuild("f-b", {{"", "kb", "Guide", "[[kb: Guide]]", none, false}});

  const auto out = repo.outgoing("f-a");
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].kind, "kb");
  EXPECT_EQ(out[0].src_file_id, "f-a");
  EXPECT_EQ(
      util::json::dump(to_json(out[1])),
      R"({"src_file_id":"f-a","kind":"url","target":"https://z.org","raw":"https://z.org","anchor":null,"is_broken":false})");

  // f-a has no file row: its id stands in for the path, sorted among the paths.
  const auto back = repo.backlinks("kb", "Guide");
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(back[0].src_display_path, "b/notes.md");
  EXPECT_EQ(back[1].src_display_path, "f-a");
  EXPECT_EQ(back[1].anchor, "Intro");

  EXPECT_EQ(repo.mark_broken("kb", "Guide"), 2U);
  EXPECT_TRUE(repo.outgoing("f-b")[0].is_broken);
  // A rebuild heals: the rows are written anew from the given links.
  repo.rebuild("f-b", {{"", "kb", "Guide", "[[kb: Guide]]", none, false}});
  EXPECT_FALSE(repo.outgoing("f-b")[0].is_broken);

  EXPECT_EQ(repo.rebuild("f-a", {}), 0U);
  EXPECT_TRUE(repo.outgoing("f-a").empty());
  EXPECT_EQ(repo.delete_source("f-b"), 1U);
  EXPECT_TRUE(repo.backlinks("kb", "Guide").empty());
}

}  // namespace
}  // namespace nolva::rag::store
