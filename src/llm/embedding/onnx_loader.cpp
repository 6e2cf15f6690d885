#include "llm/embedding/onnx_loader.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::llm::embedding::onnx_loader {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::get(kLogTarget); }

// The candidate list as the error text shows it: ["a", "b"].
std::string debug_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(paths[i]);
  }
  return out + "]";
}

// Process-wide: decided by the first init_onnxruntime, read-only afterwards.
struct Global {
  std::once_flag once;
  std::mutex mu;
  std::shared_ptr<const OnnxRuntime> runtime;  // guarded by mu
};
Global& global() {
  static Global g;
  return g;
}

}  // namespace

std::string library_file_name() { return fmt::format("libonnxruntime.so.{}", kOnnxRuntimeVersion); }

void push_candidates(std::vector<fs::path>& list, const fs::path& dir, std::string_view file) {
  list.push_back(dir / "lib" / "linux" / "x86_64" / file);
  list.push_back(dir / "lib" / "linux" / file);
}

CandidateRoots current_roots() {
  CandidateRoots roots;
  if (const char* v = std::getenv(kPathVariable); v != nullptr && util::is_valid_utf8(v)) {
    roots.path_variable = v;
  }
  std::error_code ec;
  if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path()) {
    roots.exe_dir = exe.parent_path();
  }
  if (fs::path cwd = fs::current_path(ec); !ec) roots.cwd = std::move(cwd);
  return roots;
}

std::vector<fs::path> candidate_paths(const CandidateRoots& roots) {
  const std::string file = library_file_name();
  std::vector<fs::path> out;
  if (roots.path_variable) out.emplace_back(*roots.path_variable);
  if (roots.exe_dir) {
    push_candidates(out, *roots.exe_dir, file);
    if (roots.exe_dir->has_parent_path() && roots.exe_dir->parent_path() != *roots.exe_dir) {
      const fs::path parent = roots.exe_dir->parent_path();
      push_candidates(out, parent / "Resources", file);
      push_candidates(out, parent / "resources", file);
    }
  }
  if (roots.cwd) {
    push_candidates(out, *roots.cwd / kShellDevFolder, file);
    push_candidates(out, *roots.cwd, file);
  }
  return out;
}

std::vector<fs::path> candidate_paths() { return candidate_paths(current_roots()); }

std::expected<std::shared_ptr<OnnxRuntime>, std::string> load_first(
    const std::vector<fs::path>& candidates) {
  std::optional<std::string> last_failure;
  for (const fs::path& path : candidates) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) continue;
    auto runtime = OnnxRuntime::load(path);
    if (runtime) {
      log()->info("ONNX Runtime loaded via load-dynamic path={}", path.string());
      return runtime;
    }
    log()->warn("ONNX Runtime dylib found but failed to initialise path={} error={}", path.string(),
                runtime.error());
    last_failure = std::move(runtime.error());
  }
  if (last_failure) return std::unexpected(std::move(*last_failure));
  return std::unexpected(
      fmt::format("no ONNX Runtime dylib found; tried: {}", debug_list(candidates)));
}

std::expected<void, std::string> init_onnxruntime() {
  Global& g = global();
  std::optional<std::string> mine;
  std::call_once(g.once, [&] {
    auto runtime = load_first(candidate_paths());
    if (runtime) {
      std::lock_guard lock(g.mu);
      g.runtime = std::move(*runtime);
    } else {
      mine = std::move(runtime.error());
    }
  });
  if (loaded_runtime()) return {};
  if (mine) return std::unexpected(std::move(*mine));
  return std::unexpected(std::string("init was attempted but result not recorded"));
}

std::shared_ptr<const OnnxRuntime> loaded_runtime() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.runtime;
}

}  // namespace nolva::llm::embedding::onnx_loader
