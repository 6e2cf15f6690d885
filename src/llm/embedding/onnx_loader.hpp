#pragma once

// Finds the graph runtime's shared library and loads it once per process. Start-up calls
// init_onnxruntime before it creates any local embedding provider and leaves the local
// embeddings off when it fails.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/embedding/onnx_runtime.hpp"

namespace nolva::llm::embedding::onnx_loader {

inline constexpr std::string_view kLogTarget = "llm::embedding::onnx_loader";
// A full path to the library, tried before every other place.
inline constexpr const char* kPathVariable = "ONNXRUNTIME_DYLIB_PATH";
// The folder of the desktop shell's sources, which holds the native libraries of a
// development checkout.
inline constexpr std::string_view kShellDevFolder = "src/shell";

// "libonnxruntime.so.1.22.0"
std::string library_file_name();

// Appends dir/lib/linux/x86_64/file, then dir/lib/linux/file.
void push_candidates(std::vector<std::filesystem::path>& list, const std::filesystem::path& dir,
                     std::string_view file);

// Where the candidates come from; an absent root adds nothing.
struct CandidateRoots {
  std::optional<std::string> path_variable;      // the variable's value, when set and UTF-8
  std::optional<std::filesystem::path> exe_dir;  // the running executable's folder
  std::optional<std::filesystem::path> cwd;      // the working directory
};
CandidateRoots current_roots();

// In order: the variable's path; the executable's folder; its parent's "Resources" and
// "resources"; the shell's development folder under the working directory, then the
// working directory itself.
std::vector<std::filesystem::path> candidate_paths(const CandidateRoots& roots);
std::vector<std::filesystem::path> candidate_paths();

// Walks `candidates` and returns the first runtime that loads. Missing files are skipped;
// a file that does not load is logged and the walk goes on. The error is the last such
// file's text, or "no ONNX Runtime dylib found; tried: [...]" when no file exists.
std::expected<std::shared_ptr<OnnxRuntime>, std::string> load_first(
    const std::vector<std::filesystem::path>& candidates);

// The once-per-process initialisation. Thread-safe; only the first call does the work,
// concurrent first calls wait for it; a failure is not retried. A later call after a
// failure answers "init was attempted but result not recorded".
std::expected<void, std::string> init_onnxruntime();

// The runtime of a successful init_onnxruntime, else null.
std::shared_ptr<const OnnxRuntime> loaded_runtime();

}  // namespace nolva::llm::embedding::onnx_loader
