#include "llm/embedding/onnx_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace nolva::llm::embedding {

namespace {

// The status's text, and the status freed; nullopt for success.
std::optional<std::string> take(const NolvaOrtApi& api, NolvaOrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  const char* text = api.status_message(status);
  std::string out = text != nullptr ? text : "unknown runtime error";
  api.release_status(status);
  return out;
}

std::string major_minor(std::string_view version) {
  const auto first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  const auto second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

// Frees a runtime handle when the scope ends.
template <class T>
struct Owned {
  T* ptr = nullptr;
  void (*release)(T*) = nullptr;
  ~Owned() {
    if (ptr != nullptr) release(ptr);
  }
};

EmbeddingError inference(std::string text) {
  return EmbeddingError(EmbeddingError::Kind::Inference, std::move(text));
}

}  // namespace

std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<std::shared_ptr<OnnxRuntime>, std::string> OnnxRuntime::load(
    const std::filesystem::path& library) {
  // RTLD_LOCAL: the runtime's symbols stay out of the global namespace, so two runtimes of
  // different builds cannot interpose on each other or on the program.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("load {}: {}", quoted(library), why ? why : "unknown"));
  }
  std::shared_ptr<OnnxRuntime> rt(new OnnxRuntime());
  rt->handle_ = handle;
  rt->path_ = library;
  auto entry = reinterpret_cast<NolvaOrtApiEntry>(::dlsym(handle, NOLVA_ONNX_RUNTIME_ENTRY));
  if (entry == nullptr) {
    return std::unexpected(fmt::format("{} exports no `{}`: not a runtime binding", quoted(library),
                                       NOLVA_ONNX_RUNTIME_ENTRY));
  }
  rt->api_ = entry(NOLVA_ONNX_RUNTIME_ABI);
  if (rt->api_ == nullptr || rt->api_->abi_version != NOLVA_ONNX_RUNTIME_ABI) {
    return std::unexpected(fmt::format("{} does not speak interface version {}", quoted(library),
                                       NOLVA_ONNX_RUNTIME_ABI));
  }
  const char* version = rt->api_->runtime_version();
  rt->version_ = version != nullptr ? version : "";
  if (major_minor(rt->version_) != major_minor(kOnnxRuntimeVersion)) {
    return std::unexpected(fmt::format(
        "ONNX Runtime version {} at {} does not match the expected {}",
        rt->version_.empty() ? "<none>" : rt->version_, quoted(library), kOnnxRuntimeVersion));
  }
  if (auto e = take(*rt->api_, rt->api_->create_env(&rt->env_))) {
    rt->env_ = nullptr;
    return std::unexpected(fmt::format("create environment: {}", *e));
  }
  return rt;
}

OnnxRuntime::~OnnxRuntime() {
  if (env_ != nullptr) api_->release_env(env_);
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::expected<std::unique_ptr<OnnxSession>, std::string> OnnxSession::create(
    std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
    const SessionSettings& settings) {
  const NolvaOrtApi& api = runtime->api();
  Owned<NolvaOrtSessionOptions> options{nullptr, api.release_session_options};
  if (auto e = take(api, api.create_session_options(&options.ptr))) {
    options.ptr = nullptr;
    return std::unexpected(fmt::format("create session options: {}", *e));
  }
  if (auto e = take(api, api.enable_all_optimizations(options.ptr))) {
    return std::unexpected(fmt::format("set opt level: {}", *e));
  }
  if (auto e = take(api, api.disable_memory_pattern(options.ptr))) {
    return std::unexpected(fmt::format("disable memory_pattern: {}", *e));
  }
  if (auto e = take(api, api.set_inter_op_threads(options.ptr,
                                                  static_cast<int32_t>(settings.inter_threads)))) {
    return std::unexpected(fmt::format("set inter_threads: {}", *e));
  }
  if (settings.intra_threads) {
    if (auto e = take(api, api.set_intra_op_threads(
                               options.ptr, static_cast<int32_t>(*settings.intra_threads)))) {
      return std::unexpected(fmt::format("set intra_threads: {}", *e));
    }
  }
  std::unique_ptr<OnnxSession> session(new OnnxSession());
  if (auto e = take(api, api.create_session(runtime->env(), model.c_str(), options.ptr,
                                            &session->session_))) {
    session->session_ = nullptr;
    return std::unexpected(fmt::format("ORT failed to load {}: {}", quoted(model), *e));
  }
  session->runtime_ = std::move(runtime);
  return session;
}

OnnxSession::~OnnxSession() {
  if (session_ != nullptr) runtime_->api().release_session(session_);
}

EmbedResult<FloatTensor> OnnxSession::run_embedding(const std::vector<std::int64_t>& ids,
                                                    const std::vector<std::int64_t>& mask,
                                                    std::int64_t batch, std::int64_t length) {
  const NolvaOrtApi& api = runtime_->api();
  const std::int64_t shape[2] = {batch, length};
  const auto cells = static_cast<std::size_t>(batch * length);
  if (ids.size() != cells) {
    return std::unexpected(inference(
        fmt::format("shape input_ids: {} values for [{}, {}]", ids.size(), batch, length)));
  }
  if (mask.size() != cells) {
    return std::unexpected(inference(
        fmt::format("shape attention_mask: {} values for [{}, {}]", mask.size(), batch, length)));
  }
  Owned<NolvaOrtValue> ids_value{nullptr, api.release_value};
  if (auto e = take(api, api.create_i64_tensor(ids.data(), ids.size(), shape, 2, &ids_value.ptr))) {
    ids_value.ptr = nullptr;
    return std::unexpected(inference(fmt::format("ids->Value: {}", *e)));
  }
  Owned<NolvaOrtValue> mask_value{nullptr, api.release_value};
  if (auto e =
          take(api, api.create_i64_tensor(mask.data(), mask.size(), shape, 2, &mask_value.ptr))) {
    mask_value.ptr = nullptr;
    return std::unexpected(inference(fmt::format("mask->Value: {}", *e)));
  }
  const char* names[2] = {"input_ids", "attention_mask"};
  const NolvaOrtValue* inputs[2] = {ids_value.ptr, mask_value.ptr};
  Owned<NolvaOrtOutputs> outputs{nullptr, api.release_outputs};
  if (auto e = take(api, api.run(session_, names, inputs, 2, &outputs.ptr))) {
    outputs.ptr = nullptr;
    return std::unexpected(inference(fmt::format("session.run: {}", *e)));
  }
  std::optional<std::size_t> pick;
  for (std::string_view wanted : {"sentence_embedding", "last_hidden_state"}) {
    for (std::size_t i = 0, n = api.output_count(outputs.ptr); i < n && !pick; ++i) {
      const char* name = api.output_name(outputs.ptr, i);
      if (name != nullptr && wanted == name) pick = i;
    }
    if (pick) break;
  }
  if (!pick) {
    return std::unexpected(
        inference("session output missing both `sentence_embedding` and `last_hidden_state`"));
  }
  FloatTensor out;
  out.name = api.output_name(outputs.ptr, *pick);
  const float* data = nullptr;
  const std::int64_t* dims = nullptr;
  std::size_t rank = 0;
  if (auto e = take(api, api.output_f32(outputs.ptr, *pick, &data, &dims, &rank))) {
    return std::unexpected(inference(fmt::format("extract f32 tensor `{}`: {}", out.name, *e)));
  }
  out.shape.assign(dims, dims + rank);
  std::size_t count = 1;
  for (auto d : out.shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  out.data.assign(data, data + count);
  return out;
}

}  // namespace nolva::llm::embedding
