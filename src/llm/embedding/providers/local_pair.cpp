#include "llm/embedding/providers/local_pair.hpp"

#include <mutex>

#include "llm/embedding/onnx_loader.hpp"
#include "llm/embedding/providers/lazy.hpp"
#include "llm/embedding/providers/local_onnx.hpp"

namespace nolva::llm::embedding::providers {

LocalProviders init_local_providers(const std::optional<std::filesystem::path>& model_dir) {
  LocalProviders out;
  if (!model_dir) {
    out.unavailable_reason = std::string(local_onnx::kModelDirVariable) + " is not set";
    return out;
  }
  if (auto rt = onnx_loader::init_onnxruntime(); !rt) {
    out.unavailable_reason = rt.error();
    return out;
  }
  auto config = local_onnx::LocalOnnxConfig::embeddinggemma_300m(*model_dir);
  try {
    config.id = std::string(kLocalChatProviderId);
    out.chat = std::make_shared<lazy::LazyOnnxProvider>(config);
    config.id = std::string(kLocalIngestProviderId);
    out.ingest = std::make_shared<lazy::LazyOnnxProvider>(config);
  } catch (const std::exception& e) {
    out.unavailable_reason = e.what();
    out.chat.reset();
    out.ingest.reset();
    return out;
  }
  out.manager = std::make_shared<EmbeddingManager>(std::string(kLocalChatProviderId));
  (void)out.manager->register_provider(out.chat);
  (void)out.manager->register_provider(out.ingest);
  return out;
}

const LocalProviders& process_local_providers() {
  static std::once_flag once;
  static LocalProviders providers;
  std::call_once(once, [] { providers = init_local_providers(local_onnx::model_dir_from_env()); });
  return providers;
}

}  // namespace nolva::llm::embedding::providers
