#pragma once

// The process environment the rest of the program reads: a loopback NO_PROXY and the
// locations of the files shipped in the resource folder (the pipeline bundler, the
// JavaScript standard library, the embedding model, PDFium, ONNX Runtime).
//
// setenv is not safe while other threads may read the environment, so all of this
// runs first thing in main(), before the logging file, the runtime or any library
// thread exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::boot::setup {

// What the writes look for in the resource folder.
struct ResourceLayout {
  // The application's resource directory; nullopt when it cannot be found (then only
  // NO_PROXY is touched).
  std::optional<std::filesystem::path> resource_dir;
  // The names of this build's native library folder "lib/<os>" and its sub-folder.
  std::string_view os = "linux";
  std::string_view arch = "x86_64";
};

// What the preparation set, one line each, to be logged once logging is up (the
// environment is prepared before it).
using EnvNotes = std::vector<std::string>;

// The whole preparation: NO_PROXY, then the build tools, then the asset files.
EnvNotes prepare_process_environment(const ResourceLayout& layout);
void log_environment_notes(const EnvNotes& notes);

// The resource directory of an installed or built program: the running executable's
// folder (the assets sit in "resources/", "models/" and "lib/" beside it), or nullopt
// when the executable's path cannot be read.
std::optional<std::filesystem::path> default_resource_dir();

// NO_PROXY = "localhost,127.0.0.1,::1" unless NO_PROXY or no_proxy is present at all
// (even empty). Loopback calls then never go through a system proxy.
void set_no_proxy_fallback(EnvNotes& notes);
// NOLVA_ESBUILD_BIN and NOLVA_JS_STDLIB from "resources/jsbuild".
void set_jsbuild_env(const ResourceLayout& layout, EnvNotes& notes);
// RAG_MODEL_DIR, PDFIUM_DYNAMIC_LIB_PATH and ONNXRUNTIME_DYLIB_PATH.
void set_bundled_asset_env(const ResourceLayout& layout, EnvNotes& notes);

// Whether a path variable counts as set: present, valid UTF-8, not blank.
bool env_counts_as_set(const char* name);

}  // namespace nolva::boot::setup
