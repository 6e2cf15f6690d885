#pragma once

// The process's two local embedding providers over one model folder: "local_gemma_chat"
// for chat-time work (memories, turn retrieval) and "local_gemma_ingest" for the knowledge
// base's ingestion, each with a session of its own so chat-time queries never queue behind
// ingest work. Both load lazily on threads of their own; both are registered in one
// embedding manager whose default is the chat provider.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "llm/embedding.hpp"

namespace nolva::llm::embedding::providers {

inline constexpr std::string_view kLocalChatProviderId = "local_gemma_chat";
inline constexpr std::string_view kLocalIngestProviderId = "local_gemma_ingest";

struct LocalProviders {
  std::shared_ptr<EmbeddingProvider> chat;    // null when unavailable
  std::shared_ptr<EmbeddingProvider> ingest;  // null when unavailable
  std::shared_ptr<EmbeddingManager> manager;  // holds both; null when none exists
  // Why there are none, for the log.
  std::string unavailable_reason;
};

// Starts both lazy loads over the model folder, or says why it cannot: no folder, or an
// ONNX Runtime that does not load.
LocalProviders init_local_providers(const std::optional<std::filesystem::path>& model_dir);

// The providers over the folder RAG_MODEL_DIR names, made once per process on first use.
const LocalProviders& process_local_providers();

}  // namespace nolva::llm::embedding::providers
