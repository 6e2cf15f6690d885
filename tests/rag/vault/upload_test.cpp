#include "rag/vault/upload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "fixture.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace nolva::rag::vault {
namespace {

namespace fs = std::filesystem;

struct RecordingIndexer : IndexRequester {
  std::vector<std::string> ids;
  void request_indexing(const UploadOutcome& o) override {
    for (const auto& f : o.uploaded) ids.push_back(f.id);
    for (const auto& f : o.reused) ids.push_back(f.id);
  }
};

struct UploadFixture : testing::VaultFixture {
  VaultUploader uploader{store, std::nullopt, repo, kDefaultMaxFileSize, nullptr};

  UploadOutcome folder(const fs::path& src, std::optional<std::string> root = std::nullopt) {
    return uploader.upload({"ns", src, std::move(root), std::nullopt});
  }
};

std::set<std::string> display_paths(const std::vector<VaultFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.display_path);
  return out;
}

using testing::error_text;

TEST(VaultUploader, SameFileTwiceIsReused) {
  UploadFixture f;
  auto src = f.write("in/notes.md", "v1");
  auto first = f.uploader.upload_single("ns", src, "docs/notes.md");
  ASSERT_EQ(first.uploaded.size(), 1u);
  const VaultFile& row = first.uploaded[0];
  EXPECT_TRUE(row.id.starts_with("vfile-"));
  EXPECT_EQ(row.source_type, "single_file");
  EXPECT_EQ(row.upload_batch_id, first.batch_id);
  EXPECT_EQ(row.original_filename, "notes.md");

  f.write("in/notes.md", "v2 changed");
  auto second = f.uploader.upload_single("ns", src, "docs\\notes.md");
  EXPECT_TRUE(second.uploaded.empty());
  ASSERT_EQ(second.reused.size(), 1u);
  EXPECT_EQ(second.reused[0].id, row.id);
  EXPECT_EQ(second.reused[0].upload_batch_id, first.batch_id);
  EXPECT_EQ(f.refs(row.blob_hash), 1);
}

TEST(VaultUploader, SameContentUnderTwoPathsSharesOneBlob) {
  UploadFixture f;
  auto a = f.uploader.upload_single("ns", f.write("a.txt", "same"), "a.txt");
  auto b = f.uploader.upload_single("ns", f.write("b.txt", "same"), "b.txt");
  EXPECT_EQ(a.uploaded[0].blob_hash, b.uploaded[0].blob_hash);
  EXPECT_EQ(a.uploaded[0].blob_hash, util::sha256_hex("same"));
  EXPECT_EQ(f.refs(a.uploaded[0].blob_hash), 2);
}

TEST(VaultUploader, SizeLimitAndExtensions) {
  UploadFixture f;
  f.uploader.max_file_size = 4;
  auto ok = f.uploader.upload_single("ns", f.write("four.txt", "1234"), "four.txt");
  EXPECT_EQ(ok.uploaded.size(), 1u);
  auto big = f.uploader.upload_single("ns", f.write("five.txt", "12345"), "five.txt");
  ASSERT_EQ(big.skipped.size(), 1u);
  EXPECT_EQ(util::json::dump(to_json(big.skipped[0])),
            R"j({"path":"five.txt","reason":"exceeds size limit (5 bytes)"})j");

  f.uploader.allowed_extensions = std::vector<std::string>{"MD"};
  EXPECT_EQ(f.uploader.upload_single("ns", f.write("x.md", "x"), "x.md").uploaded.size(), 1u);
  EXPECT_EQ(f.uploader.upload_single("ns", f.write("y.txt", "y"), "y.txt").skipped[0].reason,
            "extension not allowed");
  f.uploader.allowed_extensions = std::vector<std::string>{};
  EXPECT_EQ(f.uploader.upload_single("ns", f.write("z.md", "z"), "z.md").skipped.size(), 1u);
}

TEST(VaultUploader, FolderWalkSkipsClutterAndKeepsTheRest) {
  UploadFixture f;
  for (auto name : {".DS_Store", "._notes.txt", ".gitignore", "Thumbs.db", ".env", "sub/a.md",
                    "sub/deeper/b.csv"}) {
    f.write(std::string("reports/") + name, name);
  }
  fs::create_directories(f.dir / "reports/.git");
  f.write("reports/.git/config", "x");
  fs::create_symlink(f.dir / "reports/sub/a.md", f.dir / "reports/link.md");
  fs::create_symlink(f.dir / "outside", f.dir / "reports/escape");
  f.write("outside/secret.txt", "secret");

  auto o = f.folder(f.dir / "reports");
  EXPECT_EQ(display_paths(o.uploaded),
            (std::set<std::string>{"reports/.env", "reports/sub/a.md", "reports/sub/deeper/b.csv",
                                   "reports/.git/config"}));
  std::set<std::string> skipped;
  for (const auto& s : o.skipped) {
    EXPECT_EQ(s.reason, "hidden / junk file (.DS_Store / ._* / .git*)");
    skipped.insert(s.path);
  }
  EXPECT_EQ(skipped,
            (std::set<std::string>{".DS_Store", "._notes.txt", ".gitignore", "Thumbs.db"}));
  for (const auto& u : o.uploaded) {
    EXPECT_EQ(u.source_type, "folder");
    EXPECT_EQ(u.is_tabular(), u.display_path.ends_with(".csv")) << u.display_path;
  }
}

TEST(VaultUploader, DisplayRoots) {
  UploadFixture f;
  f.write("reports/q/a.md", "a");
  EXPECT_EQ(display_paths(f.folder(f.dir / "reports").uploaded),
            std::set<std::string>{"reports/q/a.md"});
  EXPECT_EQ(display_paths(f.folder(f.dir / "reports", "").uploaded),
            std::set<std::string>{"q/a.md"});
  EXPECT_EQ(display_paths(f.folder(f.dir / "reports", "archive\\2024").uploaded),
            std::set<std::string>{"archive/2024/q/a.md"});
  // A root that tries to climb out is refused per file, not followed.
  auto escaped = f.folder(f.dir / "reports", "../../etc");
  EXPECT_TRUE(escaped.uploaded.empty());
  ASSERT_EQ(escaped.skipped.size(), 1u);
  EXPECT_EQ(escaped.skipped[0].reason, "path: path contains '..' segment");
}

TEST(VaultUploader, EmptyFolders) {
  UploadFixture f;
  fs::create_directories(f.dir / "empty/a/b");
  auto o = f.folder(f.dir / "empty");
  ASSERT_EQ(o.skipped.size(), 1u);
  EXPECT_EQ(o.skipped[0].reason, "directory contains no regular files (only sub-directories?)");
  f.write("junk/.DS_Store", "x");
  auto j = f.folder(f.dir / "junk");
  ASSERT_EQ(j.skipped.size(), 1u);
  EXPECT_EQ(j.skipped[0].path, ".DS_Store");
}

TEST(VaultUploader, SingleFileUsesItsSanitisedName) {
  UploadFixture f;
  auto o = f.uploader.upload({"ns", f.write("in/notes. ", "n"), std::string("ignored"), "batch-7"});
  ASSERT_EQ(o.uploaded.size(), 1u);
  EXPECT_EQ(o.uploaded[0].display_path, "notes");
  EXPECT_EQ(o.batch_id, "batch-7");
  EXPECT_EQ(o.uploaded[0].upload_batch_id, "batch-7");
}

TEST(VaultUploader, SourceErrors) {
  UploadFixture f;
  fs::create_directories(f.dir / "d");
  EXPECT_EQ(error_text([&] { f.uploader.upload_single("ns", f.dir / "d", "d"); }),
            "Invalid input: upload_single only supports regular files: " + (f.dir / "d").string());
  EXPECT_EQ(error_text([&] { f.folder(f.dir / "missing"); }),
            "Invalid input: source path not found: " + (f.dir / "missing").string());
  auto src = f.write("x.md", "x");
  for (const char* bad : {"../x.md", "/etc/x.md", "a/../../x.md", "C:\\x.md", "a/\x01"}) {
    EXPECT_TRUE(error_text([&] {
                  f.uploader.upload_single("ns", src, bad);
                }).starts_with("Invalid input: path"))
        << bad;
  }
  EXPECT_TRUE(f.repo.list("", std::nullopt, 10).empty());
  // A symbolic link given as the source is followed.
  fs::create_symlink(src, f.dir / "link.md");
  EXPECT_EQ(f.uploader.upload_single("ns", f.dir / "link.md", "l.md").uploaded.size(), 1u);
}

TEST(VaultUploader, SingleUploadMetadata) {
  UploadFixture f;
  auto src = f.write("book.xlsx", "PK");
  auto meta = [](const UploadOutcome& o) {
    const auto& files = o.uploaded.empty() ? o.reused : o.uploaded;
    return util::json::dump(*files.at(0).metadata);
  };
  auto owner = f.uploader.upload_single("ns", src, "a.xlsx", std::nullopt,
                                        boost::json::parse(R"({"owner":"li"})"));
  EXPECT_EQ(meta(owner), R"({"owner":"li","tabular":true})");
  EXPECT_EQ(util::json::dump(*f.repo.get(owner.uploaded[0].id)->metadata), meta(owner));
  EXPECT_EQ(meta(f.uploader.upload_single("ns", src, "b.xlsx", std::nullopt,
                                          boost::json::parse(R"({"tabular":false})"))),
            R"({"tabular":false})");
  EXPECT_EQ(meta(f.uploader.upload_single("ns", src, "c.xlsx")), R"({"tabular":true})");
  auto reused =
      f.uploader.upload_single("ns", src, "a.xlsx", std::nullopt, boost::json::parse(R"({"x":1})"));
  EXPECT_EQ(meta(reused), R"({"x":1,"tabular":true})");
  EXPECT_EQ(util::json::dump(*f.repo.get(owner.uploaded[0].id)->metadata), meta(reused));
}

TEST(VaultUploader, FailedInsertGivesTheReferenceBack) {
  UploadFixture f;
  // The insert is made to fail after the blob was stored and referenced: a
  // unique index allowing one file per namespace stands in for a concurrent
  // upload that took the display path between look-up and insert.
  auto first = f.uploader.upload_single("ns", f.write("a.txt", "old"), "a.txt");
  auto pooled = f.pool.get();
  pooled->execute("DROP INDEX idx_rag_files_path");
  pooled->execute("CREATE UNIQUE INDEX idx_rag_files_one_ns ON rag_files(namespace)");
  std::string hash = util::sha256_hex("fresh");
  EXPECT_TRUE(error_text([&] {
                f.uploader.upload_single("ns", f.write("b.txt", "fresh"), "b.txt");
              }).starts_with("Conflict: "));
  EXPECT_FALSE(f.repo.blob_ref_count(hash).has_value());
  EXPECT_FALSE(f.blob_file_exists("blobs/" + hash.substr(0, 2) + "/" + hash + ".txt"));
  // A shared blob keeps its file and its other reference.
  EXPECT_TRUE(error_text([&] {
                f.uploader.upload_single("ns", f.write("c.txt", "old"), "c.txt");
              }).starts_with("Conflict: "));
  EXPECT_EQ(f.refs(first.uploaded[0].blob_hash), 1);
  EXPECT_TRUE(f.blob_file_exists(f.repo.get_blob_rel_path(first.uploaded[0].blob_hash).value()));
}

TEST(VaultUploader, RequestsIndexingWhenAnIndexerIsSet) {
  UploadFixture f;
  auto src = f.write("a.md", "a");
  EXPECT_EQ(f.uploader.upload_single("ns", src, "a.md").uploaded.size(), 1u);
  auto indexer = std::make_shared<RecordingIndexer>();
  f.uploader.indexer = indexer;
  auto again = f.uploader.upload_single("ns", src, "a.md");
  auto fresh = f.uploader.upload_single("ns", src, "b.md");
  EXPECT_EQ(indexer->ids, (std::vector<std::string>{again.reused[0].id, fresh.uploaded[0].id}));
}

TEST(VaultUploader, UnreadableDirectoryIsSkippedNotFatal) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  UploadFixture f;
  f.write("tree/ok.md", "ok");
  f.write("tree/locked/x.md", "x");
  fs::permissions(f.dir / "tree/locked", fs::perms::none);
  auto o = f.folder(f.dir / "tree");
  fs::permissions(f.dir / "tree/locked", fs::perms::owner_all);
  EXPECT_EQ(display_paths(o.uploaded), std::set<std::string>{"tree/ok.md"});
  ASSERT_EQ(o.skipped.size(), 1u);
  EXPECT_TRUE(o.skipped[0].reason.starts_with("directory walk error: ")) << o.skipped[0].reason;
}

}  // namespace
}  // namespace nolva::rag::vault
