#pragma once

// A local embedding model folder in a private directory: the fixture tokenizer and a
// "graph" for the stand-in runtime library (see standin/onnx_standin.cpp); and the real
// runtime with a tiny BERT-shaped model written by scripts/tiny-embedding-model.

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "llm/embedding/onnx_runtime.hpp"
#include "llm/embedding/providers/local_onnx.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::llm::embedding::test {

namespace fs = std::filesystem;
using providers::local_onnx::LocalOnnxConfig;

inline fs::path standin_library() { return NOLVA_ONNX_STANDIN; }
inline fs::path fixture_tokenizer() { return fs::path(NOLVA_LLM_FIXTURES) / "tokenizer.json"; }

// The runtime of `library`; a failed load fails the test and answers null.
inline std::shared_ptr<OnnxRuntime> load_runtime(const fs::path& library) {
  auto rt = OnnxRuntime::load(library);
  if (!rt) {
    ADD_FAILURE() << rt.error();
    return nullptr;
  }
  return *rt;
}

inline std::shared_ptr<OnnxRuntime> standin_runtime() { return load_runtime(standin_library()); }

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The real runtime library unpacked by scripts/install-deps.
inline fs::path real_library() { return NOLVA_ONNXRUNTIME_LIBRARY; }

inline std::shared_ptr<OnnxRuntime> real_runtime() { return load_runtime(real_library()); }

// A folder holding the tiny model (onnx/model_quantized.onnx and tokenizer.json), written
// by the generator script when the folder is made.
class TinyModel {
 public:
  TinyModel() {
    const std::string command = std::string("'") + NOLVA_TINY_MODEL_SCRIPT + "' '" +
                                dir().string() + "' >/dev/null";
    written_ = std::system(command.c_str()) == 0 && fs::exists(dir() / "tokenizer.json");
  }
  bool written() const { return written_; }
  fs::path dir() const { return tmp_.path() / "tiny"; }
  LocalOnnxConfig config() const { return LocalOnnxConfig::embeddinggemma_300m(dir()); }

 private:
  testing::TempDir tmp_;
  bool written_ = false;
};

class ModelFolder {
 public:
  using Graph = std::map<std::string, std::string>;

  explicit ModelFolder(const Graph& graph = {}) {
    fs::create_directories(dir() / "onnx");
    fs::copy_file(fixture_tokenizer(), dir() / "tokenizer.json");
    write_graph(graph);
  }

  fs::path dir() const { return tmp_.path() / "model"; }
  fs::path graph_file() const { return dir() / "onnx" / "model_quantized.onnx"; }
  fs::path run_log() const { return tmp_.path() / "runs.log"; }
  fs::path path(const std::string& name) const { return tmp_.path() / name; }

  // The graph's settings; a run log is always kept.
  void write_graph(Graph graph) const {
    graph.emplace("run_log", run_log().string());
    std::ofstream out(graph_file(), std::ios::trunc);
    for (const auto& [k, v] : graph) out << k << '=' << v << '\n';
  }

  // "<batch> <length>" per run of the graph.
  std::vector<std::string> runs() const { return lines_of(run_log()); }

  LocalOnnxConfig config() const { return LocalOnnxConfig::embeddinggemma_300m(dir()); }

 private:
  testing::TempDir tmp_;
};

inline double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

}  // namespace nolva::llm::embedding::test
