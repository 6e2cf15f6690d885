#include <gtest/gtest.h>
#include <signal.h>

#include "process.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::testing {
namespace {

constexpr std::string_view kForceExitLine = "force_exit: bypassing atexit handlers via _exit";

struct ExitCase {
  std::vector<std::string> args;
  int code;
  bool forced;
};

TEST(ExitPolicy, ExitRequestsEndTheProcessWithTheirCode) {
  const ExitCase cases[] = {
      {{"exit", "none"}, 0, true},    {{"exit", "3"}, 3, true},
      {{"exit-nocode"}, 0, true},     {{"restart", "5"}, 42, false},
      {{"context-fail"}, 101, false}, {{"deferred-exit-fallback"}, 0, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> argv{NOLVA_EXIT_PROBE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, dir.path());
    const auto code = child.wait();
    ASSERT_TRUE(code) << c.args[0];
    EXPECT_EQ(*code, c.code) << c.args[0] << "\n" << child.out() << child.err();
    EXPECT_EQ(child.out().find(kForceExitLine) != std::string::npos, c.forced) << c.args[0];
  }
}

TEST(ExitPolicy, ContextFailureIsReportedOnStandardError) {
  TempDir dir;
  Child child({NOLVA_EXIT_PROBE, "context-fail"}, dir.path());
  ASSERT_EQ(child.wait(), 101);
  EXPECT_NE(child.err().find("the generated shell context panicked during creation"),
            std::string::npos);
}

TEST(ExitPolicy, ForcedExitRunsNoExitHandlers) {
  TempDir dir;
  const auto marker = dir / "marker";
  Child child({NOLVA_EXIT_PROBE, "atexit", marker.string()}, dir.path());
  ASSERT_EQ(child.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExitPolicy, ClosingTheMainWindowWithoutATrayExits) {
  TempDir dir;
  Child child({NOLVA_EXIT_PROBE, "close-main-no-tray"}, dir.path());
  ASSERT_EQ(child.wait(), 0) << child.out() << child.err();
  const auto out = child.out();
  EXPECT_NE(out.find("tray available: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Close requested but tray is unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find(kForceExitLine), std::string::npos) << out;
}

TEST(ExitPolicy, ARestartIsLetThroughAndStartsTheProgramAnew) {
  TempDir dir;
  Child child({NOLVA_EXIT_PROBE, "gtk-restart"}, dir.path());
  ASSERT_EQ(child.wait(), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("restart in progress"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("restarted"), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find(kForceExitLine), std::string::npos) << child.out();
}

TEST(Executable, WithoutADisplayTheShellCannotBeBuilt) {
  TempDir dir;
  ScopedEnv display("DISPLAY", ":9999");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  Child child({NOLVA_AGENT_BIN}, dir.path());
  ASSERT_EQ(child.wait(), 1);
  EXPECT_NE(child.out().find("Fatal: NolvaAI Agent failed to start"), std::string::npos);
  EXPECT_NE(child.err().find("NolvaAI Agent failed to start: cannot open a display"),
            std::string::npos)
      << child.err();
}

TEST(Executable, StartsWithItsLineAndEndsThroughTheExitPolicy) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  Child child({NOLVA_AGENT_BIN}, dir.path());
  ASSERT_TRUE(wait_until([&] {
    return child.out().find("NolvaAI Agent setup complete") != std::string::npos;
  })) << child.out()
      << child.err();
  const auto out = child.out();
  const auto first_line = out.substr(0, out.find('\n'));
  EXPECT_NE(first_line.find("NolvaAI Agent Desktop starting..."), std::string::npos) << first_line;
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.out();
  EXPECT_NE(child.out().find(kForceExitLine), std::string::npos);
}

}  // namespace
}  // namespace nolva::testing
