#include "llm/embedding/onnx_loader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "log/logging.hpp"
#include "local_model_fixture.hpp"

namespace nolva::llm::embedding::test {
namespace {

namespace loader = onnx_loader;

constexpr const char* kFile = "libonnxruntime.so.1.22.0";

TEST(OnnxLoader, CandidatesComeInTheDocumentedOrder) {
  loader::CandidateRoots roots{"/env/libonnxruntime.so", fs::path("/opt/app/bin"), fs::path("/w")};
  const std::vector<fs::path> expected = {
      "/env/libonnxruntime.so",
      fs::path("/opt/app/bin/lib/linux/x86_64") / kFile,
      fs::path("/opt/app/bin/lib/linux") / kFile,
      fs::path("/opt/app/Resources/lib/linux/x86_64") / kFile,
      fs::path("/opt/app/Resources/lib/linux") / kFile,
      fs::path("/opt/app/resources/lib/linux/x86_64") / kFile,
      fs::path("/opt/app/resources/lib/linux") / kFile,
      fs::path("/w/src/shell/lib/linux/x86_64") / kFile,
      fs::path("/w/src/shell/lib/linux") / kFile,
      fs::path("/w/lib/linux/x86_64") / kFile,
      fs::path("/w/lib/linux") / kFile,
  };
  EXPECT_EQ(loader::candidate_paths(roots), expected);

  // A root that cannot be determined adds nothing.
  roots.path_variable.reset();
  roots.exe_dir.reset();
  EXPECT_EQ(loader::candidate_paths(roots),
            std::vector<fs::path>(expected.end() - 4, expected.end()));
}

class OnnxLoaderFiles : public ::testing::Test {
 protected:
  // Places a copy of `library` at `where` (folders made as needed).
  fs::path place(const fs::path& library, const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(library, where, fs::copy_options::overwrite_existing);
    return where;
  }
  testing::TempDir tmp_;
};

TEST_F(OnnxLoaderFiles, MissingVariablePathFallsThroughToTheExecutableFolder) {
  const fs::path exe = tmp_ / "app";
  const fs::path placed = place(standin_library(), exe / "lib/linux/x86_64" / kFile);
  logging::LogCapture logs;
  auto rt = loader::load_first(
      loader::candidate_paths({(tmp_ / "missing.so").string(), exe, tmp_ / "cwd"}));
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->path(), placed);
  EXPECT_EQ((*rt)->version(), "1.22.0");
  EXPECT_TRUE(logs.contains("ONNX Runtime loaded via load-dynamic path=" + placed.string()));
}

TEST_F(OnnxLoaderFiles, NoLibraryAnywhereListsEveryCandidate) {
  const auto candidates =
      loader::candidate_paths({(tmp_ / "missing.so").string(), tmp_ / "bin", tmp_ / "cwd"});
  auto rt = loader::load_first(candidates);
  ASSERT_FALSE(rt);
  std::string listed;
  for (const auto& c : candidates) listed += (listed.empty() ? "" : ", ") + quoted(c);
  EXPECT_EQ(rt.error(), "no ONNX Runtime dylib found; tried: [" + listed + "]");
  EXPECT_TRUE(rt.error().starts_with("no ONNX Runtime dylib found; tried: [\"" +
                                     (tmp_ / "missing.so").string() + "\", "));
}

TEST_F(OnnxLoaderFiles, LibrariesThatDoNotInitialiseAreSkippedAndTheLastFailureReported) {
  const fs::path not_elf = tmp_ / "text" / kFile;
  fs::create_directories(not_elf.parent_path());
  std::ofstream(not_elf) << "not a library";
  const fs::path old = place(NOLVA_ONNX_STANDIN_OLD, tmp_ / "old" / kFile);
  const fs::path good = place(standin_library(), tmp_ / "good" / kFile);

  struct Case {
    fs::path path;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {not_elf, "load " + quoted(not_elf) + ": "},
      {old,
       "ONNX Runtime version 1.16.3 at " + quoted(old) + " does not match the expected 1.22.0"},
  };
  for (const auto& c : cases) {
    logging::LogCapture logs;
    auto rt = loader::load_first({c.path});
    ASSERT_FALSE(rt) << c.path;
    EXPECT_NE(rt.error().find(c.error_part), std::string::npos) << rt.error();
    EXPECT_TRUE(
        logs.contains("ONNX Runtime dylib found but failed to initialise path=" + c.path.string()));
  }

  // Both bad ones fail, the walk goes on and the good one loads.
  auto rt = loader::load_first({not_elf, old, good});
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->path(), good);
  // With no good one, the last failure is the answer.
  auto last = loader::load_first({old, not_elf});
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().starts_with("load " + quoted(not_elf))) << last.error();
}

TEST(OnnxLoaderProcess, ConcurrentFirstCallsLoadOnceAndLaterCallsReuseTheResult) {
  testing::ScopedEnv env(loader::kPathVariable, standin_library().c_str());
  logging::LogCapture logs;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += loader::init_onnxruntime().has_value() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  int loads = 0;
  for (const auto& r : logs.records()) {
    loads += r.message.find("ONNX Runtime loaded via load-dynamic") != std::string::npos;
  }
  EXPECT_EQ(loads, 1);
  ASSERT_NE(loader::loaded_runtime(), nullptr);
  EXPECT_EQ(loader::loaded_runtime()->path(), standin_library());

  // A later call touches no file: with the variable gone it still succeeds.
  testing::ScopedEnv gone(loader::kPathVariable, nullptr);
  EXPECT_TRUE(loader::init_onnxruntime());
}

}  // namespace
}  // namespace nolva::llm::embedding::test
