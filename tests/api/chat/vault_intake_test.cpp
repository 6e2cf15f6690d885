#include "api/chat/vault_intake.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../api_fixture.hpp"
#include "rag/vault/repo.hpp"
#include "util/hash.hpp"

namespace nolva::api::test {
namespace {

namespace fs = std::filesystem;
using chat::AttachmentInput;
using chat::KbResults;

class RecordingIndexer : public chat::AttachmentIndexer {
 public:
  std::expected<std::optional<std::string>, std::string> request_index(
      const std::string& id, const std::string& batch) override {
    requested.push_back(id);
    if (fail) return std::unexpected(std::string("queue closed"));
    return std::optional<std::string>("job-" + id);
  }
  std::vector<std::string> requested;
  bool fail = false;
};

class VaultIntakeTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    kb_ = chat::KnowledgeBase{fs::path(account_dir_) / "rag_vault", "default",
                              state_.require_account().dbs.rag, nullptr};
  }
  fs::path write(const std::string& name, const std::string& content) {
    const auto p = dir_ / "outside" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static AttachmentInput doc(const fs::path& p, bool kb) {
    AttachmentInput a;
    a.local_path = p.string();
    a.media_type = "document";
    a.add_to_kb = kb;
    return a;
  }
  KbResults sink(std::vector<AttachmentInput> list) {
    return run(chat::sink_chat_attachments_to_vault(kb_, list));
  }
  std::optional<chat::KnowledgeBase> kb_;
};

TEST_F(VaultIntakeTest, UploadStoresTheBlobUnderItsHashAndReusesIt) {
  const auto src = write("Report.TXT", "quarterly numbers");
  const auto first = sink({doc(src, true)});
  ASSERT_EQ(first.size(), 1u);
  const auto& r = first.at(src.string());
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_FALSE(r.vault_file_id.empty());
  EXPECT_FALSE(r.ingest_job_id);  // no indexer: stored and left unindexed
  EXPECT_TRUE(r.display_path.starts_with("imported/"));
  EXPECT_TRUE(r.display_path.ends_with("/Report.TXT"));

  const rag::vault::VaultRepo repo(kb_->rag);
  const auto row = repo.get(r.vault_file_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->blob_hash, util::sha256_hex("quarterly numbers"));
  const auto blob = chat::vault_blob_abs_path(kb_, r.vault_file_id);
  ASSERT_TRUE(blob);
  EXPECT_NE(blob->find(row->blob_hash), std::string::npos);
  std::ifstream in(*blob);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "quarterly numbers");

  const auto again = sink({doc(src, true)});
  EXPECT_EQ(again.at(src.string()).vault_file_id, r.vault_file_id);
}

TEST_F(VaultIntakeTest, IndexingOnlyThroughTheIndexer) {
  auto indexer = std::make_shared<RecordingIndexer>();
  kb_->indexer = indexer;
  const auto a = write("a.md", "alpha");
  const auto b = write("b.md", "beta");
  AttachmentInput pasted;
  pasted.media_type = "pasted";
  pasted.add_to_kb = true;
  pasted.local_path = a.string();
  auto results = sink({doc(a, true), doc(b, false), pasted, doc(dir_ / "missing.md", true)});
  ASSERT_EQ(indexer->requested.size(), 1u);
  EXPECT_EQ(results.at(a.string()).ingest_job_id, "job-" + indexer->requested[0]);
  EXPECT_FALSE(results.contains(b.string()));
  EXPECT_EQ(results.at((dir_ / "missing.md").string()).error, "源文件不存在或不可读");

  indexer->fail = true;
  const auto c = write("c.md", "gamma");
  auto failed = sink({doc(c, true)}).at(c.string());
  EXPECT_EQ(failed.error, "入队失败: queue closed");
  EXPECT_FALSE(failed.vault_file_id.empty());  // the upload itself stands

  EXPECT_TRUE(run(chat::sink_chat_attachments_to_vault(std::nullopt, {doc(c, true)})).empty());
}

TEST_F(VaultIntakeTest, ContentAddressedCopies) {
  const auto root = dir_ / "cas";
  const auto one = write("one.TXT", "same");
  const auto two = write("two.txt", "same");
  const auto other = write("three.md", "same");
  const auto bare = write("noext.", "same");
  const auto hash = util::sha256_hex("same");
  auto p1 = chat::copy_into_cas(one, root);
  auto p2 = chat::copy_into_cas(two, root);
  auto p3 = chat::copy_into_cas(other, root);
  auto p4 = chat::copy_into_cas(bare, root);
  ASSERT_TRUE(p1 && p2 && p3 && p4);
  EXPECT_EQ(*p1, root / hash.substr(0, 2) / (hash + ".txt"));
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(*p3, root / hash.substr(0, 2) / (hash + ".md"));
  EXPECT_EQ(*p4, root / hash.substr(0, 2) / hash);
  EXPECT_FALSE(chat::copy_into_cas(dir_ / "nothing", root));
  EXPECT_TRUE(chat::path_is_under(*p1, root));
  fs::create_directories(dir_ / "cas2");
  EXPECT_FALSE(chat::path_is_under(dir_ / "cas2", root));
}

TEST_F(VaultIntakeTest, RelocationPointsAttachmentsInsideTheDataDirectory) {
  const auto plain = write("plain.csv", "a,b");
  const auto imported = write("kb.txt", "kb content");
  const auto inside = fs::path(account_dir_) / "already.txt";
  std::ofstream(inside) << "here";
  std::vector<AttachmentInput> list{doc(plain, false), doc(imported, true), doc(inside, false)};
  auto results = run(chat::sink_chat_attachments_to_vault(kb_, list));
  run(chat::relocate_chat_attachments_under_data_dir(kb_, list, account_dir_, results));

  const auto hash = util::sha256_hex("a,b");
  EXPECT_EQ(
      *list[0].local_path,
      (fs::path(account_dir_) / "attachments" / hash.substr(0, 2) / (hash + ".csv")).string());
  // The imported file now points at its vault blob, and its result moved with it.
  EXPECT_TRUE(chat::path_is_under(*list[1].local_path, fs::path(account_dir_) / "rag_vault"));
  EXPECT_TRUE(results.contains(*list[1].local_path));
  EXPECT_FALSE(results.contains(imported.string()));
  EXPECT_EQ(*list[2].local_path, inside.string());
}

TEST_F(VaultIntakeTest, VaultReferencesResolveToTheirBlob) {
  const auto src = write("ref.txt", "referenced");
  const auto id = sink({doc(src, true)}).at(src.string()).vault_file_id;
  AttachmentInput ref;
  ref.media_type = "document";
  ref.vault_file_id = id;
  AttachmentInput missing;
  missing.media_type = "document";
  missing.vault_file_id = "";
  std::vector<AttachmentInput> list{ref, missing};
  auto results = run(chat::resolve_vault_attachments_inplace(kb_, list));
  ASSERT_TRUE(list[0].local_path);
  EXPECT_EQ(list[0].file_name, "ref.txt");
  EXPECT_EQ(list[0].size, 10u);
  EXPECT_EQ(results.at(*list[0].local_path).vault_file_id, id);
  EXPECT_EQ(results.at("").error, "vault file  not found");
}

}  // namespace
}  // namespace nolva::api::test
