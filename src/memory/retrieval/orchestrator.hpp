#pragma once

// Stage two of retrieval: the rewritten intent asked of four sources at once (the
// identity's memories, the built-in skill library, knowledge-base chunks and graph
// entities), each under its own 3 s bound. The knowledge-base sides answer through a
// `KnowledgeSource` the knowledge base attaches once it is available; without one they
// answer nothing. Never fails: errors are logged and give fewer materials.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/memories.hpp"
#include "memory/retrieval/intent.hpp"
#include "memory/retrieval/material.hpp"

namespace nolva::memory::retrieval {

inline constexpr auto kSourceBound = std::chrono::seconds(3);

// The knowledge base's side of retrieval: naive chunk retrieval over the queries (three
// chunks per query) and graph entities for the queries with the keys as low-level
// keywords. Implementations never throw and de-duplicate within one call.
class KnowledgeSource {
 public:
  virtual ~KnowledgeSource() = default;
  virtual boost::asio::awaitable<std::vector<Material>> retrieve_rag(
      const intent::IntentResult& intent) = 0;
  // Empty when graph retrieval is switched off in the knowledge settings.
  virtual boost::asio::awaitable<std::vector<Material>> retrieve_graph(
      const intent::IntentResult& intent) = 0;
};

class RetrievalOrchestrator {
 public:
  explicit RetrievalOrchestrator(std::shared_ptr<db::memories::MemoryStore> store,
                                 std::shared_ptr<KnowledgeSource> knowledge = nullptr)
      : memory_store_(std::move(store)), knowledge_(std::move(knowledge)) {}

  boost::asio::awaitable<RetrievalResult> retrieve(intent::IntentResult intent,
                                                   std::string identity_id) const;

  boost::asio::awaitable<std::vector<Material>> retrieve_memory(intent::IntentResult intent,
                                                                std::string identity_id) const;
  boost::asio::awaitable<std::vector<Material>> retrieve_skill(intent::IntentResult intent) const;
  boost::asio::awaitable<std::vector<Material>> retrieve_rag(intent::IntentResult intent) const;
  boost::asio::awaitable<std::vector<Material>> retrieve_graph(intent::IntentResult intent) const;

 private:
  std::shared_ptr<db::memories::MemoryStore> memory_store_;
  std::shared_ptr<KnowledgeSource> knowledge_;
};

// The skill-library hits for the intent's keys and queries (the blocking part of the
// skill source).
std::vector<Material> grep_skills(const intent::IntentResult& intent);

}  // namespace nolva::memory::retrieval
