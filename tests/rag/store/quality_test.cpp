// Retrieval quality on a small corpus of our own: questions in Chinese and
// English, each with the chunk that answers it. Reports recall@5 of the keyword
// index, of the vector ranking (with the fake embedder) and of their fusion.

#include <gtest/gtest.h>

#include <cstdio>

#include "fake_embedder.hpp"
#include "fixture.hpp"
#include "rag/store/fts.hpp"
#include "rag/store/retrieval.hpp"
#include "rag/vault/rag_error.hpp"

namespace nolva::rag::store {
namespace {

namespace bj = boost::json;

constexpr std::size_t kDim = 256;

const char* const kCorpus[] = {
    // 0
    "## Installing the agent\nDownload the package and run the installer. The agent needs "
    "a Linux desktop with GTK and WebKit.",
    // 1
    "## Backups\nThe agent copies every account database into a dated folder each night and "
    "keeps the last seven copies.",
    // 2
    "## Proxy settings\nOutgoing requests honour the HTTP_PROXY and NO_PROXY variables; a "
    "proxy can also be set per model provider.",
    // 3
    "## Embedding models\nThe knowledge base turns every chunk into a vector with the "
    "embedding model chosen in settings; changing the model re-embeds all documents.",
    // 4
    "## Keyboard shortcuts\nPress Ctrl+K to open the command palette and Ctrl+Enter to send "
    "a message.",
    // 5
    "# 知识库\n知识库把上传的文件切分成片段，并为每个片段建立全文索引和向量索引。",
    // 6
    "# 发票管理\n财务人员可以在发票页面上传增值税发票，系统自动识别发票号码和金额。",
    // 7
    "# 数据备份\n每天夜里系统会把账户数据库复制到带日期的文件夹，保留最近七份。",
    // 8
    "# 代理设置\n所有外发请求都遵守代理环境变量，也可以为每个模型供应商单独设置代理。",
    // 9
    "# 快捷键\n按 Ctrl+K 打开命令面板，按 Ctrl+Enter 发送消息。",
    // 10
    "## Invoices\nFinance staff upload VAT invoices on the invoice page; the number and the "
    "amount are read automatically.",
    // 11
    "# 嵌入模型\n知识库用设置中选择的嵌入模型把每个片段变成向量，更换模型会重新嵌入全部文档。",
};

struct Question {
  const char* text;
  std::size_t answer;
};

const Question kQuestions[] = {
    {"How do I install the agent on Linux?", 0},
    {"how many backup copies are kept", 1},
    {"Can I set a proxy for a model provider?", 2},
    {"what happens when I change the embedding model", 3},
    {"shortcut to open the command palette", 4},
    {"how are invoice numbers read", 10},
    {"知识库如何建立索引", 5},
    {"怎样上传增值税发票", 6},
    {"数据库备份保留几份", 7},
    {"如何给模型供应商设置代理", 8},
    {"发送消息的快捷键是什么", 9},
    {"更换嵌入模型会怎样", 11},
};

class RetrievalQuality : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, bj::value>> records;
    std::vector<VectorRecord> vectors;
    for (std::size_t i = 0; i < std::size(kCorpus); ++i) {
      auto c = Chunk::text("doc-" + std::to_string(i / 4), kCorpus[i], i % 4, 10);
      c.file_path = "kb/doc-" + std::to_string(i / 4) + ".md";
      ids_.push_back(c.id);
      records.emplace_back(c.id, to_json(c));
      vectors.push_back({c.id, embedder_->embed_one(c.content), bj::parse(R"({"type":"chunk"})")});
      fts::insert_chunks(db_.pool, "file-" + std::to_string(i), c.full_doc_id,
                         std::span<const Chunk>(&c, 1));
    }
    // Entities named after the questions' words crowd the shared namespace.
    for (std::size_t i = 0; i < std::size(kQuestions); ++i) {
      vectors.push_back({"ent-" + std::to_string(i), embedder_->embed_one(kQuestions[i].text),
                         bj::parse(R"({"type":"entity"})")});
    }
    kv_->upsert(records);
    vectors_->upsert(vectors);
  }

  // Share of questions whose answer is among the first k ids of rank(question).
  template <class Rank>
  double recall_at(std::size_t k, Rank&& rank) {
    std::size_t found = 0;
    for (const auto& q : kQuestions) {
      auto got = rank(q.text);
      if (got.size() > k) got.resize(k);
      if (std::find(got.begin(), got.end(), ids_[q.answer]) != got.end()) ++found;
    }
    return static_cast<double>(found) / std::size(kQuestions);
  }

  test::RagDb db_;
  std::shared_ptr<KvStorage> kv_ = std::make_shared<KvStorage>(db_.pool, "default");
  std::shared_ptr<VectorStorage> vectors_ =
      std::make_shared<VectorStorage>(db_.pool, "default", kDim);
  std::shared_ptr<test::FakeEmbedder> embedder_ = std::make_shared<test::FakeEmbedder>(kDim);
  std::vector<std::string> ids_;
};

TEST_F(RetrievalQuality, RecallAtOneAndFive) {
  ChunkRetriever retriever(db_.pool, kv_, vectors_, embedder_);
  auto text = [&](const char* q) {
    std::vector<std::string> out;
    for (const auto& h : fts::search(db_.pool, q, 5)) out.push_back(h.chunk_id);
    return out;
  };
  auto vector = [&](const char* q) {
    std::vector<std::string> out;
    for (const auto& h : retriever.vector_hits(q, 5)) out.push_back(h.id);
    return out;
  };
  auto fused = [&](const char* q) {
    std::vector<std::string> out;
    for (const auto& c : retriever.retrieve(q, 5)) out.push_back(c.id);
    return out;
  };
  const double r5[3] = {recall_at(5, text), recall_at(5, vector), recall_at(5, fused)};
  const double r1[3] = {recall_at(1, text), recall_at(1, vector), recall_at(1, fused)};
  std::printf(
      "%zu questions, recall@5: full-text %.2f, vector %.2f, fusion %.2f; "
      "recall@1: full-text %.2f, vector %.2f, fusion %.2f\n",
      std::size(kQuestions), r5[0], r5[1], r5[2], r1[0], r1[1], r1[2]);
  RecordProperty("recall5_fts", std::to_string(r5[0]));
  RecordProperty("recall5_vector", std::to_string(r5[1]));
  RecordProperty("recall5_fusion", std::to_string(r5[2]));
  EXPECT_GE(r5[0], 0.75);
  EXPECT_GE(r5[1], 0.75);
  EXPECT_GE(r5[2], std::max(r5[0], r5[1]) - 1e-9);
  EXPECT_GE(r1[2], 0.5);
}

TEST_F(RetrievalQuality, FusedChunksCarryTextPathAndScore) {
  ChunkRetriever retriever(db_.pool, kv_, vectors_, embedder_);
  auto chunks = retriever.retrieve("数据库备份保留几份", 3);
  ASSERT_FALSE(chunks.empty());
  EXPECT_LE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].id, ids_[7]);
  EXPECT_EQ(chunks[0].content, kCorpus[7]);
  EXPECT_EQ(chunks[0].file_path, std::optional<std::string>("kb/doc-1.md"));
  EXPECT_GT(chunks[0].score, 0);
  for (const auto& c : chunks) EXPECT_EQ(c.id.rfind("chunk-", 0), 0u);  // no entity leaks in
  EXPECT_TRUE(retriever.retrieve("数据库备份", 0).empty());
}

TEST_F(RetrievalQuality, FallsBackToKeywordsWithoutVectors) {
  ChunkRetriever failing(db_.pool, kv_, vectors_, std::make_shared<NullEmbedder>(kDim));
  ChunkRetriever none(db_.pool, kv_, vectors_, nullptr);
  for (const auto* r : {&failing, &none}) {
    auto chunks = r->retrieve("Ctrl+K command palette", 3);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].id, ids_[4]);
    EXPECT_EQ(chunks[0].score, 0);
  }
  // Without a keyword index the vector order stands alone.
  ChunkRetriever vectors_only(std::nullopt, kv_, vectors_, embedder_);
  auto chunks = vectors_only.retrieve("Ctrl+K command palette", 3);
  ASSERT_FALSE(chunks.empty());
  EXPECT_GE(chunks.front().score, chunks.back().score);
}

TEST_F(RetrievalQuality, RefusesEmbedderOfAnotherDimension) {
  auto other = std::make_shared<test::FakeEmbedder>(kDim + 1);
  try {
    ChunkRetriever r(db_.pool, kv_, vectors_, other);
    ADD_FAILURE() << "accepted an embedder of another dimension";
  } catch (const RagError& e) {
    EXPECT_EQ(e.kind(), RagError::Kind::InvalidInput);
  }
}

TEST(RagRrf, FusionOrder) {
  EXPECT_EQ(rrf_fuse({{"a", "b"}, {"b", "c"}}, 3), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(rrf_fuse({{"y"}, {"x"}}, 5), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(rrf_fuse({{"a"}}, 0).empty());
  EXPECT_TRUE(rrf_fuse({}, 3).empty());
}

}  // namespace
}  // namespace nolva::rag::store
