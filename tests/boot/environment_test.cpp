#include "boot/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::boot::setup {
namespace {

namespace fs = std::filesystem;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  util::write_file_atomic(p, "x");
}

TEST(NoProxyFallback, IsWrittenOnlyWhenNeitherSpellingIsPresent) {
  struct Case {
    const char* upper;
    const char* lower;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "localhost,127.0.0.1,::1"},
      {nullptr, "", std::nullopt},
      {"corp.example", nullptr, "corp.example"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv upper("NO_PROXY", c.upper);
    ScopedEnv lower("no_proxy", c.lower);
    EnvNotes notes;
    set_no_proxy_fallback(notes);
    EXPECT_EQ(env("NO_PROXY"), c.expected);
    // Only a fallback that was written is reported.
    EXPECT_EQ(notes.size(), c.upper == nullptr && c.lower == nullptr ? 1u : 0u);
    EXPECT_EQ(env("no_proxy"), c.lower ? std::optional<std::string>(c.lower) : std::nullopt);
  }
}

class BundledAssets : public ::testing::Test {
 protected:
  TempDir res_;
  ScopedEnv esbuild_{"NOLVA_ESBUILD_BIN", nullptr};
  ScopedEnv stdlib_{"NOLVA_JS_STDLIB", nullptr};
  ScopedEnv model_{"RAG_MODEL_DIR", nullptr};
  ScopedEnv pdfium_{"PDFIUM_DYNAMIC_LIB_PATH", nullptr};
  ScopedEnv onnx_{"ONNXRUNTIME_DYLIB_PATH", nullptr};
  ResourceLayout layout() const { return {res_.path()}; }
  EnvNotes notes;
};

TEST_F(BundledAssets, BlankVariablesAreReplacedAndSetOnesKept) {
  touch(res_.path() / "resources/jsbuild/esbuild");
  touch(res_.path() / "resources/jsbuild/js-stdlib/index.js");
  {
    ScopedEnv blank("NOLVA_ESBUILD_BIN", "   ");
    set_jsbuild_env(layout(), notes);
    EXPECT_EQ(env("NOLVA_ESBUILD_BIN"), (res_.path() / "resources/jsbuild/esbuild").string());
    EXPECT_EQ(env("NOLVA_JS_STDLIB"), (res_.path() / "resources/jsbuild/js-stdlib").string());
  }
  ScopedEnv set("NOLVA_ESBUILD_BIN", "/opt/esbuild");
  ScopedEnv unset("NOLVA_JS_STDLIB", nullptr);
  set_jsbuild_env(layout(), notes);
  EXPECT_EQ(env("NOLVA_ESBUILD_BIN"), "/opt/esbuild");
  EXPECT_EQ(env("NOLVA_JS_STDLIB"), (res_.path() / "resources/jsbuild/js-stdlib").string());
}

TEST_F(BundledAssets, NativeLibrariesNeedTheirFolder) {
  touch(res_.path() / "libpdfium.so");
  touch(res_.path() / "models/embeddinggemma-300m/model.onnx");
  set_bundled_asset_env(layout(), notes);
  EXPECT_EQ(env("RAG_MODEL_DIR"), (res_.path() / "models/embeddinggemma-300m").string());
  EXPECT_FALSE(env("PDFIUM_DYNAMIC_LIB_PATH"));
  EXPECT_FALSE(env("ONNXRUNTIME_DYLIB_PATH"));
}

TEST_F(BundledAssets, PdfiumGetsTheFolderAndOnnxTheArchitectureCopy) {
  const fs::path native = res_.path() / "lib/linux";
  touch(native / "libpdfium.so");
  touch(native / "libonnxruntime.so.1.22.0");
  touch(native / "x86_64/libonnxruntime.so.1.22.0");
  set_bundled_asset_env(layout(), notes);
  EXPECT_EQ(env("PDFIUM_DYNAMIC_LIB_PATH"), native.string());
  EXPECT_EQ(env("ONNXRUNTIME_DYLIB_PATH"), (native / "x86_64/libonnxruntime.so.1.22.0").string());
}

TEST_F(BundledAssets, NothingWithoutAResourceDirectory) {
  ScopedEnv no_proxy("NO_PROXY", nullptr);
  ScopedEnv lower("no_proxy", nullptr);
  const auto reported = prepare_process_environment(ResourceLayout{});
  EXPECT_TRUE(env("NO_PROXY"));
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_FALSE(env("NOLVA_ESBUILD_BIN") || env("RAG_MODEL_DIR"));
}

}  // namespace
}  // namespace nolva::boot::setup
