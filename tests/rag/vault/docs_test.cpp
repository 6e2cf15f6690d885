#include "rag/vault/docs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "rag/vault/rag_error.hpp"
#include "rag/vault/upload.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace nolva::rag::vault::docs {
namespace {

using testing::error_text;
using testing::kPng;

struct DocsFixture : testing::VaultFixture {
  KbDocsRepo docs{pool};

  std::string blob_path(const std::string& content, const char* ext = "md") const {
    std::string h = util::sha256_hex(content);
    return "blobs/" + h.substr(0, 2) + "/" + h + "." + ext;
  }
};

TEST(AuthoredDocs, CreateGivesFileVersionOneAndTwoReferences) {
  DocsFixture f;
  auto [file, version] =
      create_authored_doc(f.root, f.pool, "ns", " notes\\plan.md", "plan.md", "# Plan\n");
  EXPECT_EQ(version, 1);
  EXPECT_TRUE(file.id.starts_with("vfile-"));
  EXPECT_EQ(file.display_path, "notes/plan.md");
  EXPECT_EQ(file.source_type, "authored");
  EXPECT_EQ(file.mime_type, "text/markdown");
  EXPECT_EQ(file.status, VaultFileStatus::Uploaded);
  EXPECT_EQ(f.refs(file.blob_hash), 2);
  auto state = f.docs.get_state(file.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->head_version, 1);
  EXPECT_EQ(state->published_version, 0);
  EXPECT_FALSE(state->published_hash);
  auto versions = f.docs.list_versions(file.id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].author, "user");
  EXPECT_EQ(read_version_content(f.root, f.pool, file.id, 1), "# Plan\n");

  // The display path is taken: nothing is left referenced by the failed create.
  EXPECT_TRUE(error_text([&] {
                create_authored_doc(f.root, f.pool, "ns", "notes/plan.md", "p", "# Other\n");
              }).starts_with("Conflict: "));
  EXPECT_FALSE(f.repo.blob_ref_count(util::sha256_hex("# Other\n")));
  EXPECT_FALSE(f.blob_file_exists(f.blob_path("# Other\n")));
  EXPECT_EQ(error_text([&] { create_authored_doc(f.root, f.pool, "ns", "../x.md", "x", "x"); }),
            "Invalid input: path contains '..' segment");
}

TEST(AuthoredDocs, SavesFollowTheHeadAndRejectStaleBases) {
  DocsFixture f;
  auto [file, v1] = create_authored_doc(f.root, f.pool, "ns", "a.md", "a.md", "one");
  EXPECT_EQ(save_doc_version(f.root, f.pool, file.id, 1, "two", "agent", std::string("edit")), 2);
  auto row = f.repo.get(file.id);
  EXPECT_EQ(row->blob_hash, util::sha256_hex("two"));
  EXPECT_EQ(f.refs(util::sha256_hex("one")), 1);  // version 1 only
  EXPECT_EQ(f.refs(util::sha256_hex("two")), 2);  // version 2 and the row

  EXPECT_EQ(error_text([&] { save_doc_version(f.root, f.pool, file.id, 1, "three", "user", {}); }),
            "Conflict: 文档已被其他会话修改(当前 v2,此次编辑基于 v1)");
  EXPECT_FALSE(f.repo.blob_ref_count(util::sha256_hex("three")));
  EXPECT_FALSE(f.blob_file_exists(f.blob_path("three")));

  // The same text again: a new version on the same blob, the row untouched.
  EXPECT_EQ(save_doc_version(f.root, f.pool, file.id, 2, "two", "user", {}), 3);
  EXPECT_EQ(f.refs(util::sha256_hex("two")), 3);
  auto versions = f.docs.list_versions(file.id);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].version, 3);
  EXPECT_EQ(versions[0].content_hash, versions[1].content_hash);
  auto json = util::json::dump(to_json(versions[2]));
  EXPECT_TRUE(json.starts_with(R"({"file_id":")")) << json;
  EXPECT_NE(json.find(R"("author":"user","note":null,"created_at":)"), std::string::npos) << json;
  EXPECT_EQ(error_text([&] { save_doc_version(f.root, f.pool, "vfile-x", 0, "t", "user", {}); }),
            "Record not found: vault file vfile-x");
}

TEST(AuthoredDocs, OfEditorsWithOneBaseExactlyOneWins) {
  DocsFixture f;
  auto [file, v1] = create_authored_doc(f.root, f.pool, "ns", "a.md", "a.md", "base");
  std::vector<std::thread> editors;
  std::atomic<int> wins = 0;
  for (int i = 0; i < 6; ++i) {
    editors.emplace_back([&, i] {
      try {
        save_doc_version(f.root, f.pool, file.id, 1, "edit " + std::to_string(i), "agent", {});
        ++wins;
      } catch (const RagError& e) {
        EXPECT_EQ(e.kind(), RagError::Kind::Conflict) << e.what();
      }
    });
  }
  for (auto& t : editors) t.join();
  EXPECT_EQ(wins, 1);
  auto head = f.repo.get(file.id)->blob_hash;
  EXPECT_EQ(f.refs(head), 2);  // version 2 and the row
  EXPECT_EQ(f.refs(util::sha256_hex("base")), 1);
  for (int i = 0; i < 6; ++i) {
    std::string text = "edit " + std::to_string(i);
    if (util::sha256_hex(text) == head) continue;
    EXPECT_FALSE(f.repo.blob_ref_count(util::sha256_hex(text))) << text;
    EXPECT_FALSE(f.blob_file_exists(f.blob_path(text))) << text;
  }
}

TEST(AuthoredDocs, ImportedFileKeepsItsUpload) {
  DocsFixture f;
  VaultUploader up{f.store, std::nullopt, f.repo, kDefaultMaxFileSize, nullptr};
  auto file = up.upload_single("ns", f.write("r.pdf", "%PDF-1.4 body"), "r.pdf").uploaded.at(0);
  EXPECT_EQ(save_doc_version(f.root, f.pool, file.id, 0, "parsed text", "user", {}), 1);
  EXPECT_EQ(f.repo.get(file.id)->blob_hash, file.blob_hash);
  EXPECT_EQ(error_text([&] { save_doc_version(f.root, f.pool, file.id, 0, "again", "user", {}); }),
            "Conflict: 文档已被其他会话修改(当前 v1,此次编辑基于 v0)");
}

TEST(AuthoredDocs, Publish) {
  DocsFixture f;
  auto [file, v] = create_authored_doc(f.root, f.pool, "ns", "a.md", "a.md", "v1");
  for (int i = 2; i <= 5; ++i)
    save_doc_version(f.root, f.pool, file.id, i - 1, "v" + std::to_string(i), "user", {});
  f.docs.publish_version(file.id, 2);
  auto st = f.docs.get_state(file.id);
  EXPECT_EQ(st->head_version, 5);
  EXPECT_EQ(st->published_version, 2);
  EXPECT_EQ(st->published_hash, util::sha256_hex("v2"));
  EXPECT_EQ(error_text([&] { f.docs.publish_version(file.id, 9); }),
            "Record not found: version v9 of " + file.id);
  EXPECT_EQ(error_text([&] { read_version_content(f.root, f.pool, file.id, 9); }),
            "Record not found: version v9 of " + file.id);
}

TEST(AuthoredDocs, ImageValidation) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "png"},   {"A.JPG", "jpg"},  {"dir.x/b.Webp", "webp"}, {"x.svg", nullptr},
      {"noext", nullptr}, {".png", nullptr}, {"x.", nullptr},
  };
  for (const auto& [name, ext] : cases) {
    if (ext) {
      EXPECT_EQ(validate_image_ext(name), ext) << name;
      continue;
    }
    try {
      validate_image_ext(name);
      ADD_FAILURE() << name;
    } catch (const RagError& e) {
      EXPECT_EQ(e.kind(), RagError::Kind::InvalidInput);
      if (std::string_view(name) == "x.svg") {
        EXPECT_STREQ(e.what(),
                     "Invalid input: 只支持插入图片(png / jpg / jpeg / gif / webp);收到的是 .svg");
      } else {
        EXPECT_NE(std::string(e.what()).find(".(无扩展名)"), std::string::npos) << name;
      }
    }
  }
}

TEST(AuthoredDocs, ImageAssetsSizeAndContent) {
  DocsFixture f;
  auto [file, v] = create_authored_doc(f.root, f.pool, "ns", "a.md", "a.md", "text");
  std::string exact = kPng + std::string(kImageSizeCap - kPng.size(), '\0');
  EXPECT_NO_THROW(validate_and_save_doc_asset(f.root, f.pool, file.id, exact, "png", {}));
  EXPECT_EQ(error_text([&] {
              validate_and_save_doc_asset(f.root, f.pool, file.id, exact + "x", "png", {});
            }),
            "Invalid input: 图片过大(20.0 MB),单张上限 20 MB");
  EXPECT_EQ(error_text([&] {
              validate_and_save_doc_asset(f.root, f.pool, file.id, "plain text", "png", {});
            }),
            "Invalid input: 文件内容不是有效的图片(扩展名与实际格式不符)");

  auto big = f.write("big.png", exact + "x");
  EXPECT_EQ(error_text([&] { read_asset_file_checked(big); }),
            "Invalid input: 图片过大(20.0 MB),单张上限 20 MB");
  EXPECT_EQ(error_text([&] { read_asset_file_checked(f.dir.path()); }),
            "Invalid input: 选中的不是文件");
  EXPECT_TRUE(error_text([&] {
                read_asset_file_checked(f.dir / "none.png");
              }).starts_with("Storage error: 读取图片失败: "));
  EXPECT_EQ(read_asset_file_checked(f.write("ok.png", kPng)), kPng);
}

TEST(AuthoredDocs, AssetsHoldOneReferencePerDocument) {
  DocsFixture f;
  auto [a, va] = create_authored_doc(f.root, f.pool, "ns", "a.md", "a.md", "A");
  auto [b, vb] = create_authored_doc(f.root, f.pool, "ns", "b.md", "b.md", "B");
  BlobInfo img =
      validate_and_save_doc_asset(f.root, f.pool, a.id, kPng, "png", std::string("p.png"));
  EXPECT_EQ(img.mime_type, "image/png");
  validate_and_save_doc_asset(f.root, f.pool, a.id, kPng, "png", std::string("p.png"));
  EXPECT_EQ(f.refs(img.hash), 1);
  validate_and_save_doc_asset(f.root, f.pool, b.id, kPng, "png", {});
  EXPECT_EQ(f.refs(img.hash), 2);
  EXPECT_EQ(error_text([&] { save_doc_asset(f.root, f.pool, "vfile-x", kPng, "png", {}, {}); }),
            "Record not found: vault file vfile-x");
}

TEST(AuthoredDocs, PurgeReleasesEveryReference) {
  DocsFixture f;
  auto [file, v] = create_authored_doc(f.root, f.pool, "ns", "a.md", "a.md", "one");
  save_doc_version(f.root, f.pool, file.id, 1, "two", "user", {});
  save_doc_version(f.root, f.pool, file.id, 2, "three", "user", {});
  std::string gif = "GIF89a-picture";
  auto p1 = validate_and_save_doc_asset(f.root, f.pool, file.id, kPng, "png", {});
  auto p2 = validate_and_save_doc_asset(f.root, f.pool, file.id, gif, "gif", {});

  EXPECT_EQ(purge_doc_versions(f.pool, f.store, file.id), 3);
  EXPECT_FALSE(f.docs.get_state(file.id));
  EXPECT_TRUE(f.docs.list_versions(file.id).empty());
  for (const char* gone : {"one", "two"}) {
    EXPECT_FALSE(f.repo.blob_ref_count(util::sha256_hex(gone))) << gone;
    EXPECT_FALSE(f.blob_file_exists(f.blob_path(gone))) << gone;
  }
  // The file row still points at the head's blob.
  EXPECT_EQ(f.refs(util::sha256_hex("three")), 1);
  EXPECT_TRUE(f.blob_file_exists(f.blob_path("three")));
  EXPECT_FALSE(f.blob_file_exists(p1.rel_path));
  EXPECT_FALSE(f.blob_file_exists(p2.rel_path));
  EXPECT_EQ(purge_doc_versions(f.pool, f.store, file.id), 0);
  // Numbering starts again at 1.
  EXPECT_EQ(save_doc_version(f.root, f.pool, file.id, 0, "fresh", "user", {}), 1);
}

}  // namespace
}  // namespace nolva::rag::vault::docs
