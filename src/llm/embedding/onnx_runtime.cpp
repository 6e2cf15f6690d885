#include "llm/embedding/onnx_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>

namespace nolva::llm::embedding {

namespace {

// The status's text, and the status freed; nullopt for success.
std::optional<std::string> take(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  const char* text = api.GetErrorMessage(status);
  std::string out = text != nullptr ? text : "unknown runtime error";
  api.ReleaseStatus(status);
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

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    default: return fmt::format("#{}", static_cast<int>(type));
  }
}

// The session's input or output names, read with the runtime's default allocator.
std::expected<std::vector<std::string>, std::string> session_names(const OrtApi& api,
                                                                   const OrtSession* session,
                                                                   bool inputs) {
  OrtAllocator* allocator = nullptr;
  if (auto e = take(api, api.GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*e);
  std::size_t count = 0;
  if (auto e = take(api, inputs ? api.SessionGetInputCount(session, &count)
                                : api.SessionGetOutputCount(session, &count))) {
    return std::unexpected(*e);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto e = take(api, inputs ? api.SessionGetInputName(session, i, allocator, &name)
                                  : api.SessionGetOutputName(session, i, allocator, &name))) {
      return std::unexpected(*e);
    }
    out.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) (void)take(api, api.AllocatorFree(allocator, name));
  }
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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
  using BaseEntry = const OrtApiBase* (*)();
  auto entry = reinterpret_cast<BaseEntry>(::dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = entry != nullptr ? entry() : nullptr;
  if (base == nullptr) {
    return std::unexpected(
        fmt::format("{} exports no `OrtGetApiBase`: not an ONNX Runtime library", quoted(library)));
  }
  const char* version = base->GetVersionString();
  rt->version_ = version != nullptr ? version : "";
  if (major_minor(rt->version_) != major_minor(kOnnxRuntimeVersion)) {
    return std::unexpected(fmt::format(
        "ONNX Runtime version {} at {} does not match the expected {}",
        rt->version_.empty() ? "<none>" : rt->version_, quoted(library), kOnnxRuntimeVersion));
  }
  rt->api_ = base->GetApi(kOrtApiVersion);
  if (rt->api_ == nullptr) {
    return std::unexpected(
        fmt::format("{} does not offer C API version {}", quoted(library), kOrtApiVersion));
  }
  if (auto e = take(*rt->api_, rt->api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "nolva", &rt->env_))) {
    rt->env_ = nullptr;
    return std::unexpected(fmt::format("create environment: {}", *e));
  }
  return rt;
}

OnnxRuntime::~OnnxRuntime() {
  if (env_ != nullptr) api_->ReleaseEnv(env_);
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::expected<std::unique_ptr<OnnxSession>, std::string> OnnxSession::create(
    std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
    const SessionSettings& settings) {
  const OrtApi& api = runtime->api();
  Owned<OrtSessionOptions> options{nullptr, api.ReleaseSessionOptions};
  if (auto e = take(api, api.CreateSessionOptions(&options.ptr))) {
    options.ptr = nullptr;
    return std::unexpected(fmt::format("create session options: {}", *e));
  }
  if (auto e = take(api, api.SetSessionGraphOptimizationLevel(options.ptr, ORT_ENABLE_ALL))) {
    return std::unexpected(fmt::format("set opt level: {}", *e));
  }
  if (auto e = take(api, api.DisableMemPattern(options.ptr))) {
    return std::unexpected(fmt::format("disable memory_pattern: {}", *e));
  }
  // The runtime treats 0 as "its default"; a configured 0 is refused here as the runtime
  // refuses negative counts.
  auto threads = [](std::uint32_t n) -> std::optional<int> {
    if (n == 0 || n > 1024) return std::nullopt;
    return static_cast<int>(n);
  };
  const auto inter = threads(settings.inter_threads);
  if (!inter) return std::unexpected(std::string("set inter_threads: inter-op threads must be positive"));
  if (auto e = take(api, api.SetInterOpNumThreads(options.ptr, *inter))) {
    return std::unexpected(fmt::format("set inter_threads: {}", *e));
  }
  if (settings.intra_threads) {
    const auto intra = threads(*settings.intra_threads);
    if (!intra) {
      return std::unexpected(std::string("set intra_threads: intra-op threads must be positive"));
    }
    if (auto e = take(api, api.SetIntraOpNumThreads(options.ptr, *intra))) {
      return std::unexpected(fmt::format("set intra_threads: {}", *e));
    }
  }
  std::unique_ptr<OnnxSession> session(new OnnxSession());
  session->runtime_ = runtime;
  if (auto e =
          take(api, api.CreateSession(runtime->env(), model.c_str(), options.ptr, &session->session_))) {
    session->session_ = nullptr;
    return std::unexpected(fmt::format("ORT failed to load {}: {}", quoted(model), *e));
  }
  auto inputs = session_names(api, session->session_, true);
  if (!inputs) return std::unexpected(fmt::format("read graph inputs: {}", inputs.error()));
  auto outputs = session_names(api, session->session_, false);
  if (!outputs) return std::unexpected(fmt::format("read graph outputs: {}", outputs.error()));
  session->inputs_ = std::move(*inputs);
  session->outputs_ = std::move(*outputs);
  for (const std::string& name : session->inputs_) {
    if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids") {
      return std::unexpected(
          fmt::format("ORT failed to load {}: graph input `{}` is not one the model is fed "
                      "(input_ids, attention_mask, token_type_ids)",
                      quoted(model), name));
    }
  }
  return session;
}

OnnxSession::~OnnxSession() {
  if (session_ != nullptr) runtime_->api().ReleaseSession(session_);
}

EmbedResult<FloatTensor> OnnxSession::run_embedding(const std::vector<std::int64_t>& ids,
                                                    const std::vector<std::int64_t>& mask,
                                                    std::int64_t batch, std::int64_t length) {
  const OrtApi& api = runtime_->api();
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
  std::optional<std::string> pick;
  for (std::string_view wanted : {"sentence_embedding", "last_hidden_state"}) {
    if (contains(outputs_, wanted)) {
      pick = std::string(wanted);
      break;
    }
  }
  if (!pick) {
    return std::unexpected(
        inference("session output missing both `sentence_embedding` and `last_hidden_state`"));
  }

  Owned<OrtMemoryInfo> memory{nullptr, api.ReleaseMemoryInfo};
  if (auto e = take(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory.ptr))) {
    memory.ptr = nullptr;
    return std::unexpected(inference(fmt::format("cpu memory info: {}", *e)));
  }
  // The tensors borrow the vectors' storage for the run; the runtime does not write inputs.
  const std::vector<std::int64_t> type_ids(contains(inputs_, "token_type_ids") ? cells : 0, 0);
  struct Input {
    const char* name;
    const std::vector<std::int64_t>* data;
    const char* label;
  };
  const Input wanted[3] = {{"input_ids", &ids, "ids->Value"},
                           {"attention_mask", &mask, "mask->Value"},
                           {"token_type_ids", &type_ids, "token_type_ids->Value"}};
  Owned<OrtValue> values[3] = {
      {nullptr, api.ReleaseValue}, {nullptr, api.ReleaseValue}, {nullptr, api.ReleaseValue}};
  std::vector<const char*> names;
  std::vector<const OrtValue*> inputs;
  for (std::size_t k = 0; k < 3; ++k) {
    const Input& in = wanted[k];
    if (!contains(inputs_, in.name)) continue;
    Owned<OrtValue>& value = values[k];
    auto* data = const_cast<std::int64_t*>(in.data->data());
    if (auto e = take(api, api.CreateTensorWithDataAsOrtValue(
                               memory.ptr, data, in.data->size() * sizeof(std::int64_t), shape, 2,
                               ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value.ptr))) {
      value.ptr = nullptr;
      return std::unexpected(inference(fmt::format("{}: {}", in.label, *e)));
    }
    names.push_back(in.name);
    inputs.push_back(value.ptr);
  }
  const char* output_name = pick->c_str();
  Owned<OrtValue> output{nullptr, api.ReleaseValue};
  if (auto e = take(api, api.Run(session_, nullptr, names.data(), inputs.data(), inputs.size(),
                                 &output_name, 1, &output.ptr))) {
    output.ptr = nullptr;
    return std::unexpected(inference(fmt::format("session.run: {}", *e)));
  }
  FloatTensor out;
  out.name = *pick;
  auto extract_error = [&](const std::string& why) {
    return std::unexpected(inference(fmt::format("extract f32 tensor `{}`: {}", out.name, why)));
  };
  Owned<OrtTensorTypeAndShapeInfo> info{nullptr, api.ReleaseTensorTypeAndShapeInfo};
  if (auto e = take(api, api.GetTensorTypeAndShape(output.ptr, &info.ptr))) {
    info.ptr = nullptr;
    return extract_error(*e);
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto e = take(api, api.GetTensorElementType(info.ptr, &type))) return extract_error(*e);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return extract_error(fmt::format("tensor element type is {}, not float", element_type_name(type)));
  }
  std::size_t rank = 0;
  if (auto e = take(api, api.GetDimensionsCount(info.ptr, &rank))) return extract_error(*e);
  out.shape.assign(rank, 0);
  if (auto e = take(api, api.GetDimensions(info.ptr, out.shape.data(), rank))) return extract_error(*e);
  void* data = nullptr;
  if (auto e = take(api, api.GetTensorMutableData(output.ptr, &data))) return extract_error(*e);
  std::size_t count = 1;
  for (auto d : out.shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  const auto* floats = static_cast<const float*>(data);
  out.data.assign(floats, floats + count);
  return out;
}

}  // namespace nolva::llm::embedding
