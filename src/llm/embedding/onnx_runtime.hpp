#pragma once

// The graph runtime of the local embedding model: the ONNX Runtime shared library, bound at
// run time through its C interface (OrtGetApiBase, then the function table of one API
// version). Nothing else in the program sees that interface: the model code uses
// OnnxRuntime and OnnxSession.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/embedding.hpp"
#include <onnxruntime_c_api.h>

namespace nolva::llm::embedding {

// The runtime version the program is written against; a library of another major.minor
// is refused.
inline constexpr std::string_view kOnnxRuntimeVersion = "1.22.0";
// The version of the function table asked of the library: the one its release offers.
// The header may be newer; only calls that version 22 already has are used.
inline constexpr std::uint32_t kOrtApiVersion = 22;

// A loaded runtime library with its default environment. The library stays loaded while
// any runtime or session handle lives. Thread-safe (read-only after load).
class OnnxRuntime {
 public:
  // Loads `library`, binds its interface, checks its version and builds the default
  // environment. The error text names the failed step and the library's own message.
  static std::expected<std::shared_ptr<OnnxRuntime>, std::string> load(
      const std::filesystem::path& library);

  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& version() const { return version_; }
  const OrtApi& api() const { return *api_; }
  OrtEnv* env() const { return env_; }

 private:
  OnnxRuntime() = default;
  std::filesystem::path path_;
  std::string version_;
  void* handle_ = nullptr;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
};

// The session settings of the local model.
struct SessionSettings {
  std::uint32_t inter_threads = 1;
  std::optional<std::uint32_t> intra_threads;
};

// One float output of a run, copied out of the runtime.
struct FloatTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// A loaded graph. Not safe for concurrent `run` calls: the owner serialises them.
class OnnxSession {
 public:
  // Builds the options and loads the graph; the error texts are the model-load texts
  // ("set opt level: {}", "ORT failed to load {}: {}", ...).
  static std::expected<std::unique_ptr<OnnxSession>, std::string> create(
      std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
      const SessionSettings& settings);

  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Runs the graph on [batch, length] token ids and attention mask (row-major) and returns
  // "sentence_embedding", else "last_hidden_state". A graph that also takes
  // "token_type_ids" gets zeros. Failures are Inference errors.
  EmbedResult<FloatTensor> run_embedding(const std::vector<std::int64_t>& ids,
                                         const std::vector<std::int64_t>& mask, std::int64_t batch,
                                         std::int64_t length);

 private:
  OnnxSession() = default;
  std::shared_ptr<const OnnxRuntime> runtime_;
  OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;   // the graph's input names
  std::vector<std::string> outputs_;  // the graph's output names
};

// A path as the error texts show it: in double quotes, with quotes and backslashes escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace nolva::llm::embedding
