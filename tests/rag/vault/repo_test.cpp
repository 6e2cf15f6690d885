#include "rag/vault/repo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::rag::vault {
namespace {

using testing::VaultFixture;

VaultFile make_file(std::string ns, std::string display_path, std::string hash,
                    std::string status = "uploaded") {
  VaultFile f;
  f.id = new_vault_file_id();
  f.ns = std::move(ns);
  f.display_path = std::move(display_path);
  f.original_filename = "x";
  f.blob_hash = std::move(hash);
  f.size_bytes = 3;
  f.source_type = "single_file";
  f.status = status_from_db(status);
  f.uploaded_at = util::now_ms();
  return f;
}

RagError::Kind kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RagError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return RagError::Kind::Message;
}

TEST(VaultRepo, BlobReferenceCounts) {
  VaultFixture f;
  EXPECT_TRUE(f.repo.upsert_blob("h1", "blobs/h1/h1", 3, std::string("text/plain")));
  EXPECT_FALSE(f.repo.upsert_blob("h1", "blobs/other", 9, std::nullopt));
  EXPECT_EQ(f.refs("h1"), 2);
  EXPECT_EQ(f.repo.get_blob_rel_path("h1"), "blobs/h1/h1");
  EXPECT_EQ(f.repo.release_blob("h1"), std::nullopt);
  EXPECT_EQ(f.refs("h1"), 1);
  EXPECT_EQ(f.repo.release_blob("h1"), "blobs/h1/h1");
  EXPECT_FALSE(f.repo.blob_ref_count("h1").has_value());
  EXPECT_EQ(f.repo.release_blob("never"), std::nullopt);
}

TEST(VaultRepo, ConcurrentUpsertsCountEveryReference) {
  VaultFixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { f.repo.upsert_blob("hc", "blobs/hc", 1, std::nullopt); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.refs("hc"), 8);
}

TEST(VaultRepo, InsertConstraints) {
  VaultFixture f;
  f.repo.upsert_blob("h", "blobs/h", 3, std::nullopt);
  auto a = make_file("ns", "docs/a.md", "h");
  f.repo.insert_file(a);
  EXPECT_EQ(kind_of([&] { f.repo.insert_file(make_file("ns", "docs/a.md", "h")); }),
            RagError::Kind::Conflict);
  EXPECT_NO_THROW(f.repo.insert_file(make_file("other", "docs/a.md", "h")));
  EXPECT_EQ(kind_of([&] { f.repo.insert_file(make_file("ns", "b.md", "missing")); }),
            RagError::Kind::Conflict);
  // A blob still named by a file row cannot go.
  EXPECT_EQ(kind_of([&] { f.repo.release_blob("h"); }), RagError::Kind::Conflict);
  auto got = f.repo.get(a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(util::json::dump(to_json(*got)), util::json::dump(to_json(a)));
  EXPECT_EQ(f.repo.find_by_path("ns", "docs/a.md")->id, a.id);
  EXPECT_FALSE(f.repo.find_by_path("ns", "DOCS/a.md"));
}

TEST(VaultRepo, UpdateBlobRenameAndDelete) {
  VaultFixture f;
  f.repo.upsert_blob("h", "blobs/h", 3, std::nullopt);
  f.repo.upsert_blob("g", "blobs/g", 4, std::nullopt);
  auto a = make_file("ns", "a.md", "h");
  f.repo.insert_file(a);
  EXPECT_EQ(f.repo.update_blob(a.id, "h", 3, std::nullopt), std::nullopt);
  EXPECT_EQ(f.repo.update_blob(a.id, "g", 4, std::string("text/markdown")), "h");
  EXPECT_EQ(f.repo.get(a.id)->blob_hash, "g");
  try {
    f.repo.update_blob("vfile-none", "g", 4, std::nullopt);
    FAIL();
  } catch (const RagError& e) {
    EXPECT_STREQ(e.what(), "Record not found: vault file vfile-none");
  }
  EXPECT_EQ(kind_of([&] { f.repo.rename("vfile-none", "x"); }), RagError::Kind::NotFound);
  EXPECT_EQ(kind_of([&] { f.repo.update_metadata("vfile-none", std::nullopt); }),
            RagError::Kind::NotFound);
  f.repo.rename(a.id, "moved/a.md");
  EXPECT_EQ(f.repo.get(a.id)->display_path, "moved/a.md");
  f.repo.insert_file(make_file("ns", "b.md", "g"));
  EXPECT_EQ(kind_of([&] { f.repo.rename(a.id, "b.md"); }), RagError::Kind::Conflict);
  EXPECT_NO_THROW(f.repo.set_status("vfile-none", VaultFileStatus::Ready));
  EXPECT_EQ(f.repo.remove("vfile-none"), std::nullopt);
  EXPECT_EQ(f.repo.remove(a.id), "g");
  EXPECT_FALSE(f.repo.get(a.id));
}

TEST(VaultRepo, StatusLifecycle) {
  VaultFixture f;
  f.repo.upsert_blob("h", "blobs/h", 3, std::nullopt);
  auto a = make_file("ns", "a.md", "h");
  f.repo.insert_file(a);
  f.repo.attach_ingest_job(a.id, "job-1");
  f.repo.set_status(a.id, VaultFileStatus::Ingesting);
  EXPECT_EQ(f.repo.find_by_job_id("job-1")->status, VaultFileStatus::Ingesting);
  f.repo.attach_document(a.id, "doc-1");
  auto r = f.repo.get(a.id);
  EXPECT_EQ(r->status, VaultFileStatus::Ready);
  EXPECT_EQ(r->document_id, "doc-1");
  f.repo.reset_for_reingest_keep_document(a.id);
  r = f.repo.get(a.id);
  EXPECT_EQ(r->document_id, "doc-1");
  EXPECT_FALSE(r->ingest_job_id);
  EXPECT_EQ(f.repo.list_for_reconcile(10).size(), 1u);
  f.repo.reset_for_reingest(a.id);
  EXPECT_FALSE(f.repo.get(a.id)->document_id);
  EXPECT_FALSE(f.repo.find_by_job_id("job-1"));
}

TEST(VaultRepo, ListFiltersAndOrders) {
  VaultFixture f;
  f.repo.upsert_blob("h", "blobs/h", 3, std::nullopt);
  for (auto [ns, p] : {std::pair{"b", "docs/z.md"},
                       {"a", "docs/y.md"},
                       {"a", "DOCS/x.md"},
                       {"a", "other/w.md"},
                       {"a", "docsXq.md"},
                       {"a", "docs_q.md"}}) {
    f.repo.insert_file(make_file(ns, p, "h"));
  }
  auto paths = [](const std::vector<VaultFile>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.ns + ":" + x.display_path);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(f.repo.list("", std::string_view("docs/"), 100)),
            (V{"a:DOCS/x.md", "a:docs/y.md", "b:docs/z.md"}));
  EXPECT_EQ(paths(f.repo.list("a", std::string_view("docs_"), 100)),
            (V{"a:DOCS/x.md", "a:docs/y.md", "a:docsXq.md", "a:docs_q.md"}));
  EXPECT_EQ(f.repo.list("", std::nullopt, 100).size(), 6u);
  EXPECT_EQ(f.repo.list("a", std::nullopt, 2).size(), 2u);
  EXPECT_EQ(f.repo.list_namespaces(),
            (std::vector<std::pair<std::string, int64_t>>{{"a", 5}, {"b", 1}}));
}

TEST(VaultRepo, CountByStatus) {
  VaultFixture f;
  f.repo.upsert_blob("h", "blobs/h", 3, std::nullopt);
  int i = 0;
  for (auto s : {"uploaded", "ready", "ready", "queued"}) {
    f.repo.insert_file(make_file("ns", std::to_string(i++), "h", s));
  }
  // A stray status text is written as-is and read back as uploaded.
  auto pooled = f.pool.get();
  pooled->execute("UPDATE rag_files SET status = 'queued' WHERE display_path = '3'");
  EXPECT_EQ(f.repo.find_by_path("ns", "3")->status, VaultFileStatus::Uploaded);
  EXPECT_EQ(util::json::dump(to_json(f.repo.count_by_status(std::string_view("ns")))),
            R"({"total":4,"uploaded":2,"ingesting":0,"ready":2,"failed":0})");
  EXPECT_EQ(f.repo.count_by_status(std::string_view("none")).total, 0u);
}

TEST(VaultRepo, MetadataAndTabular) {
  VaultFixture f;
  f.repo.upsert_blob("h", "blobs/h", 3, std::nullopt);
  auto a = make_file("ns", "a.md", "h");
  f.repo.insert_file(a);
  f.pool.get()->execute("UPDATE rag_files SET metadata = '{broken' WHERE id = ?1", a.id);
  auto r = f.repo.get(a.id);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->metadata);
  EXPECT_FALSE(to_json(*r).contains("metadata"));

  struct Case {
    const char* path;
    const char* metadata;  // null: absent
    bool tabular;
  };
  for (const Case& c :
       {Case{"data.CSV", nullptr, true}, Case{"data.csv", R"({"tabular":false})", false},
        Case{"report.pdf", R"({"tabular":true})", true},
        Case{"book.xls", R"({"tabular":"yes"})", true}, Case{"a.md", nullptr, false}}) {
    VaultFile v;
    v.display_path = c.path;
    if (c.metadata) v.metadata = boost::json::parse(c.metadata);
    EXPECT_EQ(v.is_tabular(), c.tabular) << c.path;
  }
  f.repo.update_metadata(a.id, boost::json::parse(R"({"dataset_name":"sales"})"));
  EXPECT_EQ(f.repo.get(a.id)->dataset_name(), "sales");
}

TEST(VaultRepo, Folders) {
  VaultFixture f;
  for (auto p : {"a/b", "a/b/x", "a/b/x/y", "a/bc", "a_b", "a%b/c"}) {
    EXPECT_TRUE(f.repo.create_folder("ns", p));
  }
  EXPECT_TRUE(f.repo.create_folder("other", "a/b"));
  EXPECT_FALSE(f.repo.create_folder("ns", "a/b"));
  EXPECT_EQ(f.repo.delete_folder("a/b", std::string_view("ns")), 3);
  std::vector<std::string> left;
  for (const auto& x : f.repo.list_folders("ns")) left.push_back(x.path);
  EXPECT_EQ(left, (std::vector<std::string>{"a%b/c", "a/bc", "a_b"}));
  EXPECT_EQ(f.repo.delete_folder("a%b"), 1);
  EXPECT_EQ(f.repo.list_folders("").size(), 3u);
  EXPECT_EQ(util::json::dump(to_json(VaultFolder{"ns", "p", 5})),
            R"({"namespace":"ns","path":"p","created_at":5})");
}

TEST(VaultRepo, ChangeNoticeJson) {
  VaultFileChange c{"vfile-1", VaultFileStatus::Ready, "doc-1", std::nullopt, "a.md", 7};
  EXPECT_EQ(
      util::json::dump(to_json(c)),
      R"({"vault_file_id":"vfile-1","status":"ready","document_id":"doc-1","display_path":"a.md","updated_at":7})");
}

}  // namespace
}  // namespace nolva::rag::vault
