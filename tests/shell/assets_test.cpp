#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "shell/context.hpp"

namespace nolva::shell {
namespace {

// A table built in the test, so that look-ups and fall-backs are checked against
// known contents.
class TestTable {
 public:
  void add(std::string path, std::string content) {
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
    blobs_.push_back(std::move(frame));
    paths_.push_back(std::move(path));
  }
  void add_raw(std::string path, std::string bytes) {
    blobs_.push_back(std::move(bytes));
    paths_.push_back(std::move(path));
  }
  AssetTable table() {
    entries_.clear();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back(
          {paths_[i], reinterpret_cast<const unsigned char*>(blobs_[i].data()), blobs_[i].size()});
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
    return AssetTable{entries_, {}};
  }

 private:
  std::vector<std::string> paths_, blobs_;
  std::vector<AssetEntry> entries_;
};

TEST(Assets, LookupOrderAndFallbacks) {
  TestTable t;
  t.add("/index.html", "INDEX");
  t.add("/about.html", "ABOUT");
  t.add("/docs/index.html", "DOCS");
  t.add("/assets/app-1a2b3c4d.js", "JS");
  t.add("/中文.txt", "CJK");
  t.add_raw("/broken.js", "not a zstd frame");
  const auto table = t.table();
  struct Case {
    std::string request, body, type;
  } cases[] = {
      {"/", "INDEX", "text/html"},
      {"", "INDEX", "text/html"},
      {"/index", "INDEX", "text/html"},
      {"/about", "ABOUT", "text/html"},
      {"/docs", "DOCS", "text/html"},
      {"/docs/", "DOCS", "text/html"},
      {"/assets/app-1a2b3c4d.js", "JS", "text/javascript"},
      {"/assets/missing-00000000.js", "INDEX", "text/html"},
      {"/%E4%B8%AD%E6%96%87.txt", "CJK", "text/plain"},
      {"/broken.js", "INDEX", "text/html"},
  };
  for (const auto& c : cases) {
    const auto r = serve_asset(table, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    const auto csp = std::find_if(r->headers.begin(), r->headers.end(),
                                  [](auto& h) { return h.first == "Content-Security-Policy"; });
    ASSERT_NE(csp, r->headers.end());
    EXPECT_EQ(csp->second, kContentSecurityPolicy);
  }
}

TEST(Assets, NothingFoundWithoutAnIndex) {
  TestTable t;
  t.add("/a.js", "A");
  const auto table = t.table();
  EXPECT_FALSE(serve_asset(table, "/b.js"));
}

TEST(Assets, PathNormalisation) {
  EXPECT_EQ(normalize_asset_path("/"), "index.html");
  EXPECT_EQ(normalize_asset_path("/a/b/"), "a/b");
  EXPECT_EQ(normalize_asset_path("/a%20b"), "a b");
  EXPECT_EQ(normalize_asset_path("/%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(normalize_asset_path("/%zz"), "%zz");
}

TEST(Assets, EmbeddedTableDecompressesAndListsScriptDigests) {
  const auto& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  ASSERT_TRUE(table.find("/index.html"));
  std::size_t scripts = 0;
  for (const auto& e : table.entries) {
    EXPECT_TRUE(decompress(e)) << e.path;
    if (e.path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(table.script_digests.size(), scripts);
  for (auto d : table.script_digests) {
    EXPECT_TRUE(d.starts_with("'sha256-") && d.ends_with("'")) << d;
  }
  const auto index = serve_asset(table, "/");
  ASSERT_TRUE(index);
  // The built front-end or the fallback page: both mount into #root.
  EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);
}

}  // namespace
}  // namespace nolva::shell
