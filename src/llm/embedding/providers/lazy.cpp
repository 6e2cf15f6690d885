#include "llm/embedding/providers/lazy.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "log/logging.hpp"

namespace nolva::llm::embedding::providers::lazy {

using local_onnx::LocalOnnxConfig;
using local_onnx::LocalOnnxEmbedding;

namespace {

auto log() { return logging::get(kLogTarget); }

// Closes the cell when the loader ends, whether or not it sent a result, and wakes every
// waiter; a loader that died without a result leaves the state at Loading.
class Sender {
 public:
  explicit Sender(std::shared_ptr<LazyOnnxProvider::Cell> cell) : cell_(std::move(cell)) {}
  ~Sender() {
    {
      std::lock_guard lock(cell_->mu);
      cell_->open = false;
    }
    cell_->changed.notify_all();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void send(LazyState state) {
    {
      std::lock_guard lock(cell_->mu);
      cell_->state = std::move(state);
    }
    cell_->changed.notify_all();
  }

 private:
  std::shared_ptr<LazyOnnxProvider::Cell> cell_;
};

void run_loader(const std::string& thread_name, LocalOnnxConfig config,
                const LazyOnnxProvider::Loader& loader, Sender& sender) {
  // Linux keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
  const std::string id = config.id;
  const auto start = std::chrono::steady_clock::now();
  auto loaded = loader(std::move(config));
  if (loaded) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    log()->info("Lazy ONNX embedding session loaded (background) provider_id={} load_ms={}", id,
                ms);
    sender.send(Ready{std::move(*loaded)});
  } else {
    const std::string text = loaded.error().message();
    log()->error("Lazy ONNX embedding session load failed provider_id={} error={}", id, text);
    sender.send(Failed{text});
  }
}

EmbeddingError internal(std::string text) {
  return EmbeddingError(EmbeddingError::Kind::Internal, std::move(text));
}

}  // namespace

LazyOnnxProvider::LazyOnnxProvider(LocalOnnxConfig config)
    : LazyOnnxProvider(std::move(config),
                       [](LocalOnnxConfig c) { return LocalOnnxEmbedding::load(std::move(c)); }) {}

LazyOnnxProvider::LazyOnnxProvider(LocalOnnxConfig config, Loader loader)
    : config_(config.embed_config()),
      thread_name_("lazy-onnx-" + config.id),
      cell_(std::make_shared<Cell>()) {
  std::string id = config.id;
  try {
    std::thread([name = thread_name_, id = std::move(id), config = std::move(config),
                 loader = std::move(loader), cell = cell_]() mutable {
      Sender sender(std::move(cell));
      try {
        run_loader(name, std::move(config), loader, sender);
      } catch (const std::exception& e) {
        // Ends without a result: waiting calls learn that none will come.
        log()->error("Lazy ONNX embedding loader ended abnormally provider_id={} error={}", id,
                     e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("spawn lazy-onnx loader thread: {}", e.what()));
  }
}

EmbedResult<std::shared_ptr<LocalOnnxEmbedding>> LazyOnnxProvider::wait_ready() const {
  std::unique_lock lock(cell_->mu);
  cell_->changed.wait(
      lock, [&] { return !std::holds_alternative<Loading>(cell_->state) || !cell_->open; });
  if (const auto* ready = std::get_if<Ready>(&cell_->state)) return ready->model;
  if (const auto* failed = std::get_if<Failed>(&cell_->state)) {
    return std::unexpected(EmbeddingError(EmbeddingError::Kind::ModelLoad, failed->text));
  }
  return std::unexpected(internal("lazy embedding loader channel closed without completing"));
}

EmbedResult<EmbedBatch> LazyOnnxProvider::embed(const std::vector<std::string>& texts) {
  auto model = wait_ready();
  if (!model) return std::unexpected(std::move(model.error()));
  return (*model)->embed(texts);
}

EmbedResult<std::vector<float>> LazyOnnxProvider::embed_one(std::string_view text) {
  auto model = wait_ready();
  if (!model) return std::unexpected(std::move(model.error()));
  return (*model)->embed_one(text);
}

EmbedResult<void> LazyOnnxProvider::healthcheck() {
  std::lock_guard lock(cell_->mu);
  if (std::holds_alternative<Ready>(cell_->state)) return {};
  if (const auto* failed = std::get_if<Failed>(&cell_->state)) {
    return std::unexpected(EmbeddingError(EmbeddingError::Kind::ModelLoad, failed->text));
  }
  return std::unexpected(internal("embedding model still loading (background)"));
}

}  // namespace nolva::llm::embedding::providers::lazy
