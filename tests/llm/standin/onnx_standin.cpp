// A stand-in graph runtime for tests: a shared library that exports `OrtGetApiBase` like the
// real runtime, fills the part of the C function table the local model uses, and runs a
// tiny deterministic "model" instead of a graph. It lets the tests reach what the real
// runtime cannot be made to do on demand (failures, gates, slow runs, odd outputs).
//
// The "graph file" is a text of key=value lines:
//   output=sentence_embedding | last_hidden_state | both | none   (default last_hidden_state)
//   dim=<n>                  width of the vectors (default 768)
//   rank=<n>                 report the output with this rank instead (for refusal tests)
//   dtype=i64                the output is not a float tensor
//   fail_load=<text>         session creation fails with the text
//   fail_run=<text>          every run fails with the text
//   gate=<path>              session creation waits until the file exists
//   run_log=<path>           each run appends "<batch> <length>\n"
//   thread_name_log=<path>   each session creation appends the calling thread's name
//   work_ms=<n>              each run keeps its session busy this long
// A token's hidden state depends on its id and position only; "sentence_embedding" is the
// masked mean of the hidden states, scaled by 3 and not normalised. A second run entering
// a session while one is in it fails ("concurrent run on one session").

#include <onnxruntime_c_api.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef NOLVA_STANDIN_VERSION
#define NOLVA_STANDIN_VERSION "1.22.0"
#endif

struct OrtStatus {
  std::string message;
};
struct OrtEnv {
  int unused = 0;
};
struct OrtMemoryInfo {
  int unused = 0;
};
struct OrtSessionOptions {
  int inter = 0;
  int intra = 0;
};
struct OrtSession {
  std::map<std::string, std::string> graph;
  std::vector<std::string> outputs;
  std::atomic<int> active{0};
};
struct OrtValue {
  const int64_t* input = nullptr;  // borrowed, for inputs
  std::vector<float> data;         // owned, for outputs
  std::vector<int64_t> shape;
  bool is_float = true;
};
struct OrtTensorTypeAndShapeInfo {
  std::vector<int64_t> shape;
  bool is_float = true;
};

namespace {

OrtStatus* fail(std::string text) { return new OrtStatus{std::move(text)}; }

std::string get(const OrtSession& s, const std::string& key, std::string fallback = {}) {
  auto it = s.graph.find(key);
  return it == s.graph.end() ? fallback : it->second;
}

// The hidden state of token `id` at position `pos`, component `d`: in [-0.5, 0.5).
float hidden(int64_t id, int64_t pos, int64_t d) {
  const uint64_t h = static_cast<uint64_t>(id) * 7919u + static_cast<uint64_t>(pos) * 31u +
                     static_cast<uint64_t>(d) * 104729u;
  return static_cast<float>(h % 1000u) / 1000.0f - 0.5f;
}

const char* version() noexcept { return NOLVA_STANDIN_VERSION; }
const char* error_message(const OrtStatus* s) noexcept { return s->message.c_str(); }
void release_status(OrtStatus* s) noexcept { delete s; }

OrtStatus* create_env(OrtLoggingLevel, const char*, OrtEnv** out) noexcept {
  *out = new OrtEnv();
  return nullptr;
}
void release_env(OrtEnv* e) noexcept { delete e; }

OrtStatus* create_options(OrtSessionOptions** out) noexcept {
  *out = new OrtSessionOptions();
  return nullptr;
}
OrtStatus* set_opt_level(OrtSessionOptions*, GraphOptimizationLevel) noexcept { return nullptr; }
OrtStatus* no_mem_pattern(OrtSessionOptions*) noexcept { return nullptr; }
OrtStatus* set_inter(OrtSessionOptions* o, int n) noexcept {
  if (n <= 0) return fail("inter-op threads must be positive");
  o->inter = n;
  return nullptr;
}
OrtStatus* set_intra(OrtSessionOptions* o, int n) noexcept {
  if (n <= 0) return fail("intra-op threads must be positive");
  o->intra = n;
  return nullptr;
}
void release_options(OrtSessionOptions* o) noexcept { delete o; }

OrtStatus* create_session(const OrtEnv*, const char* path, const OrtSessionOptions*,
                          OrtSession** out) noexcept {
  std::ifstream in(path);
  if (!in) return fail(std::string("cannot open graph ") + path);
  auto s = new OrtSession();
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) s->graph[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string which = get(*s, "output", "last_hidden_state");
  if (which == "last_hidden_state" || which == "both") s->outputs.push_back("last_hidden_state");
  if (which == "sentence_embedding" || which == "both") s->outputs.push_back("sentence_embedding");
  if (auto name_log = get(*s, "thread_name_log"); !name_log.empty()) {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::ofstream(name_log, std::ios::app) << name << '\n';
  }
  if (auto gate = get(*s, "gate"); !gate.empty()) {
    while (!std::filesystem::exists(gate))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (auto why = get(*s, "fail_load"); !why.empty()) {
    delete s;
    return fail(why);
  }
  *out = s;
  return nullptr;
}
void release_session(OrtSession* s) noexcept { delete s; }

OrtAllocator* default_allocator() {
  static OrtAllocator allocator{};
  return &allocator;
}
OrtStatus* get_allocator(OrtAllocator** out) noexcept {
  *out = default_allocator();
  return nullptr;
}
OrtStatus* allocator_free(OrtAllocator*, void* p) noexcept {
  std::free(p);
  return nullptr;
}
const char* const kInputs[] = {"input_ids", "attention_mask"};
OrtStatus* input_count(const OrtSession*, size_t* out) noexcept {
  *out = 2;
  return nullptr;
}
OrtStatus* input_name(const OrtSession*, size_t i, OrtAllocator*, char** out) noexcept {
  *out = ::strdup(kInputs[i]);
  return nullptr;
}
OrtStatus* output_count(const OrtSession* s, size_t* out) noexcept {
  *out = s->outputs.size();
  return nullptr;
}
OrtStatus* output_name(const OrtSession* s, size_t i, OrtAllocator*, char** out) noexcept {
  *out = ::strdup(s->outputs[i].c_str());
  return nullptr;
}

OrtStatus* cpu_memory(OrtAllocatorType, OrtMemType, OrtMemoryInfo** out) noexcept {
  *out = new OrtMemoryInfo();
  return nullptr;
}
void release_memory(OrtMemoryInfo* m) noexcept { delete m; }

OrtStatus* create_tensor(const OrtMemoryInfo*, void* data, size_t bytes, const int64_t* shape,
                         size_t rank, ONNXTensorElementDataType type, OrtValue** out) noexcept {
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) return fail("only int64 inputs are taken");
  size_t cells = 1;
  for (size_t i = 0; i < rank; ++i) cells *= static_cast<size_t>(shape[i]);
  if (cells * sizeof(int64_t) != bytes) return fail("shape does not hold the data");
  *out = new OrtValue{static_cast<const int64_t*>(data), {}, std::vector<int64_t>(shape, shape + rank)};
  return nullptr;
}
void release_value(OrtValue* v) noexcept { delete v; }

OrtStatus* run(OrtSession* s, const OrtRunOptions*, const char* const* names,
               const OrtValue* const* in, size_t n, const char* const* output_names,
               size_t output_count, OrtValue** outputs) noexcept {
  struct Busy {
    OrtSession* s;
    bool alone;
    explicit Busy(OrtSession* x) : s(x), alone(x->active.fetch_add(1) == 0) {}
    ~Busy() { s->active.fetch_sub(1); }
  } busy(s);
  if (!busy.alone) return fail("concurrent run on one session");
  if (auto ms = get(*s, "work_ms"); !ms.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
  }
  if (auto why = get(*s, "fail_run"); !why.empty()) return fail(why);
  const OrtValue* ids = nullptr;
  const OrtValue* mask = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(names[i], "input_ids") == 0) ids = in[i];
    if (std::strcmp(names[i], "attention_mask") == 0) mask = in[i];
  }
  if (!ids || !mask || ids->shape.size() != 2 || ids->shape != mask->shape) {
    return fail("inputs input_ids and attention_mask of one [batch, length] shape are required");
  }
  const int64_t batch = ids->shape[0], length = ids->shape[1];
  const int64_t dim = std::stoll(get(*s, "dim", "768"));
  if (auto log = get(*s, "run_log"); !log.empty()) {
    std::ofstream(log, std::ios::app) << batch << ' ' << length << '\n';
  }
  const bool is_float = get(*s, "dtype") != "i64";
  for (size_t k = 0; k < output_count; ++k) {
    const std::string which = output_names[k];
    auto o = new OrtValue();
    o->is_float = is_float;
    if (which == "last_hidden_state") {
      o->shape = {batch, length, dim};
      o->data.reserve(static_cast<size_t>(batch * length * dim));
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t t = 0; t < length; ++t) {
          for (int64_t d = 0; d < dim; ++d) o->data.push_back(hidden(ids->input[b * length + t], t, d));
        }
      }
    } else if (which == "sentence_embedding") {
      o->shape = {batch, dim};
      for (int64_t b = 0; b < batch; ++b) {
        std::vector<float> sum(static_cast<size_t>(dim), 0.0f);
        int kept = 0;
        for (int64_t t = 0; t < length; ++t) {
          if (mask->input[b * length + t] == 0) continue;
          ++kept;
          for (int64_t d = 0; d < dim; ++d) sum[d] += hidden(ids->input[b * length + t], t, d);
        }
        for (float x : sum) o->data.push_back(kept > 0 ? 3.0f * x / kept : 0.0f);
      }
    } else {
      delete o;
      return fail("no output named " + which);
    }
    if (auto rank = get(*s, "rank"); !rank.empty()) o->shape.resize(std::stoul(rank), 1);
    outputs[k] = o;
  }
  return nullptr;
}

OrtStatus* type_and_shape(const OrtValue* v, OrtTensorTypeAndShapeInfo** out) noexcept {
  *out = new OrtTensorTypeAndShapeInfo{v->shape, v->is_float};
  return nullptr;
}
OrtStatus* element_type(const OrtTensorTypeAndShapeInfo* i, ONNXTensorElementDataType* out) noexcept {
  *out = i->is_float ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  return nullptr;
}
OrtStatus* dimensions_count(const OrtTensorTypeAndShapeInfo* i, size_t* out) noexcept {
  *out = i->shape.size();
  return nullptr;
}
OrtStatus* dimensions(const OrtTensorTypeAndShapeInfo* i, int64_t* out, size_t n) noexcept {
  for (size_t k = 0; k < n && k < i->shape.size(); ++k) out[k] = i->shape[k];
  return nullptr;
}
void release_info(OrtTensorTypeAndShapeInfo* i) noexcept { delete i; }
OrtStatus* mutable_data(OrtValue* v, void** out) noexcept {
  *out = v->data.data();
  return nullptr;
}

const OrtApi* make_api() {
  static OrtApi api = [] {
    OrtApi a{};
    a.GetErrorMessage = error_message;
    a.ReleaseStatus = release_status;
    a.CreateEnv = create_env;
    a.ReleaseEnv = release_env;
    a.CreateSessionOptions = create_options;
    a.SetSessionGraphOptimizationLevel = set_opt_level;
    a.DisableMemPattern = no_mem_pattern;
    a.SetInterOpNumThreads = set_inter;
    a.SetIntraOpNumThreads = set_intra;
    a.ReleaseSessionOptions = release_options;
    a.CreateSession = create_session;
    a.ReleaseSession = release_session;
    a.GetAllocatorWithDefaultOptions = get_allocator;
    a.AllocatorFree = allocator_free;
    a.SessionGetInputCount = input_count;
    a.SessionGetInputName = input_name;
    a.SessionGetOutputCount = output_count;
    a.SessionGetOutputName = output_name;
    a.CreateCpuMemoryInfo = cpu_memory;
    a.ReleaseMemoryInfo = release_memory;
    a.CreateTensorWithDataAsOrtValue = create_tensor;
    a.ReleaseValue = release_value;
    a.Run = run;
    a.GetTensorTypeAndShape = type_and_shape;
    a.GetTensorElementType = element_type;
    a.GetDimensionsCount = dimensions_count;
    a.GetDimensions = dimensions;
    a.ReleaseTensorTypeAndShapeInfo = release_info;
    a.GetTensorMutableData = mutable_data;
    return a;
  }();
  return &api;
}

// Like the real runtime, only the API versions up to its own are offered.
const OrtApi* get_api(uint32_t version) noexcept { return version <= 22 ? make_api() : nullptr; }

const OrtApiBase kBase = {get_api, version};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() noexcept {
  return &kBase;
}
