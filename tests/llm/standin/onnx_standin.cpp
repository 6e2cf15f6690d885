// A stand-in graph runtime for tests: a shared library that exports the binding interface
// of llm/embedding/runtime_abi.h and runs a tiny deterministic "model" instead of a graph.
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

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/embedding/runtime_abi.h"

#ifndef NOLVA_STANDIN_VERSION
#define NOLVA_STANDIN_VERSION "1.22.0"
#endif

struct NolvaOrtStatus {
  std::string message;
};
struct NolvaOrtEnv {
  int unused = 0;
};
struct NolvaOrtSessionOptions {
  int32_t inter = 0;
  int32_t intra = 0;
};
struct NolvaOrtSession {
  std::map<std::string, std::string> graph;
  std::atomic<int> active{0};
};
struct NolvaOrtValue {
  std::vector<int64_t> data;
  std::vector<int64_t> shape;
};
struct NolvaOrtOutputs {
  struct Out {
    std::string name;
    std::vector<float> data;
    std::vector<int64_t> shape;
    bool is_float = true;
  };
  std::vector<Out> outs;
};

namespace {

NolvaOrtStatus* fail(std::string text) { return new NolvaOrtStatus{std::move(text)}; }

std::string get(const NolvaOrtSession& s, const std::string& key, std::string fallback = {}) {
  auto it = s.graph.find(key);
  return it == s.graph.end() ? fallback : it->second;
}

// The hidden state of token `id` at position `pos`, component `d`: in [-0.5, 0.5).
float hidden(int64_t id, int64_t pos, int64_t d) {
  const uint64_t h = static_cast<uint64_t>(id) * 7919u + static_cast<uint64_t>(pos) * 31u +
                     static_cast<uint64_t>(d) * 104729u;
  return static_cast<float>(h % 1000u) / 1000.0f - 0.5f;
}

const char* version() { return NOLVA_STANDIN_VERSION; }
const char* status_message(const NolvaOrtStatus* s) { return s->message.c_str(); }
void release_status(NolvaOrtStatus* s) { delete s; }

NolvaOrtStatus* create_env(NolvaOrtEnv** out) {
  *out = new NolvaOrtEnv();
  return nullptr;
}
void release_env(NolvaOrtEnv* e) { delete e; }

NolvaOrtStatus* create_options(NolvaOrtSessionOptions** out) {
  *out = new NolvaOrtSessionOptions();
  return nullptr;
}
NolvaOrtStatus* enable_all(NolvaOrtSessionOptions*) { return nullptr; }
NolvaOrtStatus* no_mem_pattern(NolvaOrtSessionOptions*) { return nullptr; }
NolvaOrtStatus* set_inter(NolvaOrtSessionOptions* o, int32_t n) {
  if (n <= 0) return fail("inter-op threads must be positive");
  o->inter = n;
  return nullptr;
}
NolvaOrtStatus* set_intra(NolvaOrtSessionOptions* o, int32_t n) {
  if (n <= 0) return fail("intra-op threads must be positive");
  o->intra = n;
  return nullptr;
}
void release_options(NolvaOrtSessionOptions* o) { delete o; }

NolvaOrtStatus* create_session(NolvaOrtEnv*, const char* path, const NolvaOrtSessionOptions*,
                               NolvaOrtSession** out) {
  std::ifstream in(path);
  if (!in) return fail(std::string("cannot open graph ") + path);
  auto s = new NolvaOrtSession();
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) s->graph[line.substr(0, eq)] = line.substr(eq + 1);
  }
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
void release_session(NolvaOrtSession* s) { delete s; }

NolvaOrtStatus* create_i64_tensor(const int64_t* data, size_t count, const int64_t* shape,
                                  size_t rank, NolvaOrtValue** out) {
  size_t cells = 1;
  for (size_t i = 0; i < rank; ++i) cells *= static_cast<size_t>(shape[i]);
  if (cells != count) return fail("shape does not hold the data");
  *out = new NolvaOrtValue{std::vector<int64_t>(data, data + count),
                           std::vector<int64_t>(shape, shape + rank)};
  return nullptr;
}
void release_value(NolvaOrtValue* v) { delete v; }

NolvaOrtStatus* run(NolvaOrtSession* s, const char* const* names, const NolvaOrtValue* const* in,
                    size_t n, NolvaOrtOutputs** out) {
  struct Busy {
    NolvaOrtSession* s;
    bool alone;
    explicit Busy(NolvaOrtSession* x) : s(x), alone(x->active.fetch_add(1) == 0) {}
    ~Busy() { s->active.fetch_sub(1); }
  } busy(s);
  if (!busy.alone) return fail("concurrent run on one session");
  if (auto ms = get(*s, "work_ms"); !ms.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
  }
  if (auto why = get(*s, "fail_run"); !why.empty()) return fail(why);
  const NolvaOrtValue* ids = nullptr;
  const NolvaOrtValue* mask = nullptr;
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
  auto result = new NolvaOrtOutputs();
  const std::string which = get(*s, "output", "last_hidden_state");
  const bool is_float = get(*s, "dtype") != "i64";
  if (which == "last_hidden_state" || which == "both") {
    NolvaOrtOutputs::Out o{"last_hidden_state", {}, {batch, length, dim}, is_float};
    o.data.reserve(static_cast<size_t>(batch * length * dim));
    for (int64_t b = 0; b < batch; ++b) {
      for (int64_t t = 0; t < length; ++t) {
        for (int64_t d = 0; d < dim; ++d) o.data.push_back(hidden(ids->data[b * length + t], t, d));
      }
    }
    result->outs.push_back(std::move(o));
  }
  if (which == "sentence_embedding" || which == "both") {
    NolvaOrtOutputs::Out o{"sentence_embedding", {}, {batch, dim}, is_float};
    for (int64_t b = 0; b < batch; ++b) {
      std::vector<float> sum(static_cast<size_t>(dim), 0.0f);
      int kept = 0;
      for (int64_t t = 0; t < length; ++t) {
        if (mask->data[b * length + t] == 0) continue;
        ++kept;
        for (int64_t d = 0; d < dim; ++d) sum[d] += hidden(ids->data[b * length + t], t, d);
      }
      for (float x : sum) o.data.push_back(kept > 0 ? 3.0f * x / kept : 0.0f);
    }
    result->outs.push_back(std::move(o));
  }
  if (auto rank = get(*s, "rank"); !rank.empty()) {
    for (auto& o : result->outs) o.shape.resize(std::stoul(rank), 1);
  }
  *out = result;
  return nullptr;
}

size_t output_count(const NolvaOrtOutputs* o) { return o->outs.size(); }
const char* output_name(const NolvaOrtOutputs* o, size_t i) { return o->outs[i].name.c_str(); }
NolvaOrtStatus* output_f32(const NolvaOrtOutputs* o, size_t i, const float** data,
                           const int64_t** shape, size_t* rank) {
  const auto& out = o->outs[i];
  if (!out.is_float) return fail("tensor element type is int64, not float");
  *data = out.data.data();
  *shape = out.shape.data();
  *rank = out.shape.size();
  return nullptr;
}
void release_outputs(NolvaOrtOutputs* o) { delete o; }

const NolvaOrtApi kApi = {
    NOLVA_ONNX_RUNTIME_ABI,
    version,
    status_message,
    release_status,
    create_env,
    release_env,
    create_options,
    enable_all,
    no_mem_pattern,
    set_inter,
    set_intra,
    release_options,
    create_session,
    release_session,
    create_i64_tensor,
    release_value,
    run,
    output_count,
    output_name,
    output_f32,
    release_outputs,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const NolvaOrtApi* nolva_onnx_runtime_api(
    uint32_t abi_version) {
  return abi_version == NOLVA_ONNX_RUNTIME_ABI ? &kApi : nullptr;
}
