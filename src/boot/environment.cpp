#include "boot/environment.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "log/logging.hpp"
#include "util/text.hpp"

namespace nolva::boot::setup {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void set_path_var(const char* name, const fs::path& value, std::string_view message,
                  EnvNotes& notes) {
  ::setenv(name, value.c_str(), 1);
  notes.push_back(fmt::format("{} path={}", message, value.string()));
}

}  // namespace

bool env_counts_as_set(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string_view s(v);
  if (!util::is_valid_utf8(s)) return false;
  return s.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

void set_no_proxy_fallback(EnvNotes& notes) {
  if (std::getenv("NO_PROXY") != nullptr || std::getenv("no_proxy") != nullptr) return;
  ::setenv("NO_PROXY", "localhost,127.0.0.1,::1", 1);
  notes.push_back("NO_PROXY=localhost,127.0.0.1,::1 已兜底(loopback 直连,不走系统代理)");
}

void set_jsbuild_env(const ResourceLayout& layout, EnvNotes& notes) {
  const bool esbuild_set = env_counts_as_set("NOLVA_ESBUILD_BIN");
  const bool stdlib_set = env_counts_as_set("NOLVA_JS_STDLIB");
  if (esbuild_set && stdlib_set) return;
  if (!layout.resource_dir) return;
  const fs::path dir = *layout.resource_dir / "resources" / "jsbuild";
  if (!is_dir(dir)) return;
  if (!esbuild_set && path_exists(dir / "esbuild")) {
    set_path_var("NOLVA_ESBUILD_BIN", dir / "esbuild", "vendored esbuild 已接线", notes);
  }
  if (!stdlib_set && path_exists(dir / "js-stdlib")) {
    set_path_var("NOLVA_JS_STDLIB", dir / "js-stdlib", "vendored js-stdlib 已接线", notes);
  }
}

void set_bundled_asset_env(const ResourceLayout& layout, EnvNotes& notes) {
  if (!layout.resource_dir) return;
  const fs::path& res = *layout.resource_dir;
  if (!env_counts_as_set("RAG_MODEL_DIR")) {
    const fs::path model = res / "models" / "embeddinggemma-300m";
    if (path_exists(model)) set_path_var("RAG_MODEL_DIR", model, "bundled RAG 模型已接线", notes);
  }
  const fs::path native = res / "lib" / std::string(layout.os);
  if (!is_dir(native)) return;
  if (!env_counts_as_set("PDFIUM_DYNAMIC_LIB_PATH") && path_exists(native / "libpdfium.so")) {
    // The loader takes the folder, not the file.
    set_path_var("PDFIUM_DYNAMIC_LIB_PATH", native, "bundled PDFium 已接线", notes);
  }
  if (!env_counts_as_set("ONNXRUNTIME_DYLIB_PATH")) {
    for (const fs::path& candidate :
         {native / std::string(layout.arch) / "libonnxruntime.so.1.22.0",
          native / "libonnxruntime.so.1.22.0"}) {
      if (path_exists(candidate)) {
        set_path_var("ONNXRUNTIME_DYLIB_PATH", candidate, "bundled ONNX Runtime 已接线", notes);
        break;
      }
    }
  }
}

EnvNotes prepare_process_environment(const ResourceLayout& layout) {
  EnvNotes notes;
  set_no_proxy_fallback(notes);
  set_jsbuild_env(layout, notes);
  set_bundled_asset_env(layout, notes);
  return notes;
}

void log_environment_notes(const EnvNotes& notes) {
  const auto log = logging::get("boot::setup");
  for (const auto& note : notes) log->info("{}", note);
}

std::optional<fs::path> default_resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace nolva::boot::setup
