#include "rag/pdf/loader.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "log/logging.hpp"

namespace nolva::rag::pdf {
namespace {

constexpr const char* kLibName = "libpdfium.so";
// The development layout keeps the desktop shell's sources in this folder.
constexpr const char* kShellDevDir = "src/shell";

auto log() { return logging::get("rag::ingest::parsers::pdfium_loader"); }

std::mutex& doc_lock() {
  static std::mutex m;
  return m;
}

// Set once the table is registered; a second registration is refused like the binding
// layer refuses a second initialisation.
std::atomic<bool> g_registered{false};

std::expected<engine::Api, std::string> bind_handle(void* handle) {
  engine::Api api{};
#define NOLVA_BIND(member, name)                                      \
  {                                                                   \
    void* sym = dlsym(handle, name);                                  \
    if (sym == nullptr) {                                             \
      dlclose(handle);                                                \
      return std::unexpected(fmt::format("missing symbol {}", name)); \
    }                                                                 \
    api.member = reinterpret_cast<decltype(api.member)>(sym);         \
  }
  NOLVA_PDF_ENGINE_SYMBOLS(NOLVA_BIND)
#undef NOLVA_BIND
  return api;
}

std::optional<engine::Api> load_pdfium() {
  for (const auto& dir : pdfium_candidate_dirs()) {
    const auto file = dir / kLibName;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    auto api = try_bind_at(file);
    if (!api) {
      log()->warn("Found PDFium dylib but failed to bind path={} error={}", file.string(),
                  api.error());
      continue;
    }
    api->InitLibrary();
    g_registered = true;
    log()->info("PDFium dynamic library loaded path={}", file.string());
    return *api;
  }
  void* handle = dlopen(kLibName, RTLD_LAZY | RTLD_LOCAL);
  if (handle != nullptr) {
    auto api = bind_handle(handle);
    if (api && !g_registered.exchange(true)) {
      log()->info("PDFium loaded from system library search path");
      api->InitLibrary();
      return *api;
    }
  }
  const char* why = dlerror();
  log()->info(
      "PDFium dynamic library not found, PDF parsing falls back to the fallback engine error={}",
      why ? why : "not found");
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> pdfium_candidate_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* env = std::getenv("PDFIUM_DYNAMIC_LIB_PATH"); env != nullptr)
    dirs.emplace_back(env);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const auto e = exe.parent_path();
    dirs.push_back(e / "lib" / "linux");
    if (e.has_parent_path() && e.parent_path() != e) {
      const auto u = e.parent_path();
      dirs.push_back(u / "Resources" / "lib" / "linux");
      dirs.push_back(u / "resources" / "lib" / "linux");
    }
  }
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    dirs.push_back(cwd / kShellDevDir / "lib" / "linux");
    dirs.push_back(cwd / "lib" / "linux");
  }
#ifdef NOLVA_PDFIUM_DIR
  // The private copy that scripts/install-deps unpacks for builds from this tree.
  dirs.emplace_back(NOLVA_PDFIUM_DIR);
#endif
  return dirs;
}

std::expected<engine::Api, std::string> try_bind_at(const std::filesystem::path& file) {
  if (g_registered) return std::unexpected(std::string("PDFium binding already initialized"));
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : "dlopen failed"));
  }
  return bind_handle(handle);
}

const engine::Api* pdfium() {
  // A static local: concurrent first callers wait for the one running load.
  static const std::optional<engine::Api> api = load_pdfium();
  return api ? &*api : nullptr;
}

std::unique_lock<std::mutex> pdfium_document_guard() { return std::unique_lock(doc_lock()); }

}  // namespace nolva::rag::pdf
