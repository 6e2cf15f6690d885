#include "rag/vault/store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/hash.hpp"

namespace nolva::rag::vault {
namespace {

using testing::kPng;
using testing::VaultFixture;

TEST(BlobStore, StoresFileUnderItsDigestAndReusesIt) {
  VaultFixture f;
  auto src = f.write("in/a", "quarterly numbers");
  std::string hash = util::sha256_hex("quarterly numbers");
  BlobInfo first = f.store.ingest_file(src, "Report.PDF");
  EXPECT_EQ(first.hash, hash);
  EXPECT_EQ(first.rel_path, "blobs/" + hash.substr(0, 2) + "/" + hash + ".pdf");
  EXPECT_EQ(first.size_bytes, 17u);
  EXPECT_FALSE(first.mime_type.has_value());
  EXPECT_EQ(util::read_file(f.root / first.rel_path), "quarterly numbers");

  auto mtime = std::filesystem::last_write_time(f.root / first.rel_path);
  BlobInfo again = f.store.ingest_file(f.write("in/b", "quarterly numbers"), "copy.pdf");
  EXPECT_EQ(again.hash, first.hash);
  EXPECT_EQ(again.rel_path, first.rel_path);
  EXPECT_EQ(std::filesystem::last_write_time(f.root / first.rel_path), mtime);
  // Nothing but the blob is left in its folder: no staging file survives.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.root / "blobs" / hash.substr(0, 2)),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(BlobStore, ExtensionRule) {
  VaultFixture f;
  std::string hash = util::sha256_hex("x");
  const std::pair<const char*, std::string> cases[] = {
      {"README", ""}, {"notes.", ""},    {".env", ""},          {"a.tar.GZ", ".gz"},
      {"x.p-f", ""},  {"x.p\u00e9", ""}, {"img.Jpeg", ".jpeg"}, {"dir/file.md", ".md"},
  };
  for (const auto& [hint, ext] : cases) {
    EXPECT_EQ(f.store.ingest_bytes("x", name_extension(hint).value_or("")).rel_path,
              "blobs/" + hash.substr(0, 2) + "/" + hash + ext)
        << hint;
  }
}

TEST(BlobStore, EmptyContent) {
  VaultFixture f;
  BlobInfo b = f.store.ingest_file(f.write("empty", ""), "empty.txt");
  EXPECT_TRUE(b.rel_path.starts_with("blobs/e3/e3b0c442"));
  EXPECT_EQ(b.size_bytes, 0u);
  EXPECT_EQ(std::filesystem::file_size(f.root / b.rel_path), 0u);
}

TEST(BlobStore, MimeTypes) {
  VaultFixture f;
  EXPECT_EQ(f.store.ingest_bytes(kPng, "png").mime_type, "image/png");
  EXPECT_EQ(f.store.ingest_bytes("# title", "md").mime_type, "application/octet-stream");
  EXPECT_EQ(f.store.ingest_bytes("# other", "svg").mime_type, "image/svg+xml");
  EXPECT_FALSE(f.store.ingest_bytes("# plain", "").mime_type.has_value());
  EXPECT_EQ(f.store.ingest_file(f.write("p", kPng), "p.txt").mime_type, "image/png");
  EXPECT_FALSE(f.store.ingest_file(f.write("t", "text"), "t.png").mime_type.has_value());
}

TEST(BlobStore, LeftoverStagingDoesNotBlockAStore) {
  VaultFixture f;
  std::string hash = util::sha256_hex("body");
  auto dir = f.root / "blobs" / hash.substr(0, 2);
  std::filesystem::create_directories(dir);
  util::write_file_atomic(dir / (hash + ".tmp"), "bo");
  BlobInfo b = f.store.ingest_bytes("body", "md");
  EXPECT_EQ(util::read_file(f.root / b.rel_path), "body");
}

TEST(BlobStore, ConcurrentStoresOfOneContentPublishItWhole) {
  VaultFixture f;
  std::string content(1 << 20, 'z');
  std::vector<std::thread> threads;
  std::vector<std::string> paths(8);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { paths[i] = f.store.ingest_bytes(content, "txt").rel_path; });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
  EXPECT_EQ(util::read_file(f.root / paths[0]), content);
  auto dir = (f.root / paths[0]).parent_path();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(BlobStore, DeleteIsIdempotent) {
  VaultFixture f;
  BlobInfo b = f.store.ingest_bytes("gone soon", "txt");
  f.store.delete_blob(b.rel_path);
  EXPECT_FALSE(std::filesystem::exists(f.root / b.rel_path));
  EXPECT_NO_THROW(f.store.delete_blob(b.rel_path));
}

TEST(BlobStore, RefusesPathsOutsideTheBlobLayout) {
  VaultFixture f;
  auto outside = f.write("keep.txt", "precious");
  std::string h(64, 'a');
  for (const std::string& rel : std::vector<std::string>{
           "../keep.txt", "blobs/aa/../../../keep.txt", "blobs/aa/" + h + "/../x", "/etc/passwd",
           "blobs/ab/" + h, "blobs/aa/" + h + ".P-F", "blobs/aa/short", "keep.txt"}) {
    try {
      f.store.delete_blob(rel);
      ADD_FAILURE() << rel;
    } catch (const RagError& e) {
      EXPECT_EQ(e.kind(), RagError::Kind::InvalidInput) << rel;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_NO_THROW(f.store.resolve("blobs/aa/" + h + ".pdf"));
}

TEST(BlobStore, MissingSourceIsAnIoError) {
  VaultFixture f;
  try {
    f.store.ingest_file(f.dir / "nope", "nope.txt");
    FAIL();
  } catch (const RagError& e) {
    EXPECT_EQ(e.kind(), RagError::Kind::Io);
    EXPECT_TRUE(std::string(e.what()).starts_with("I/O error: ")) << e.what();
  }
}

}  // namespace
}  // namespace nolva::rag::vault
