#include "log/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::logging {
namespace {

namespace fs = std::filesystem;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The one log file in `dir`, named for the UTC day of the test (either side of midnight).
std::string read_todays_log(const fs::path& dir, std::chrono::system_clock::time_point started) {
  const auto names = file_names(dir);
  EXPECT_EQ(names.size(), 1u);
  if (names.empty()) return {};
  const auto& name = *names.begin();
  EXPECT_TRUE(name == log_file_name(started) ||
              name == log_file_name(std::chrono::system_clock::now()))
      << name;
  return util::read_file(dir / name);
}

bool has_escape(const std::string& text) { return text.find("\x1b[") != std::string::npos; }

// Runs init() in a forked child whose standard output goes to `console`: `before` runs
// ahead of init(), `after` behind it; the child must exit cleanly. The parent's logging
// is never initialised, so every test here can install it afresh in its own child.
void run_initialised_child(const fs::path& console, const std::function<void()>& before,
                           const std::function<void()>& after) {
  EXPECT_EXIT(
      {
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        before();
        init();
        after();
        std::_Exit(flush() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

struct FilterCase {
  std::optional<std::string> directives;  // nullopt: the defaults
  std::string target;
  Level expected;
};

TEST(LoggingFilter, LevelsPerTarget) {
  const std::vector<FilterCase> cases = {
      // Defaults: info everywhere, the DevTools handler at error.
      {std::nullopt, "config::mod", Level::info},
      {std::nullopt, "db", Level::info},
      {std::nullopt, "agent::tools::task", Level::info},
      {std::nullopt, "net::cdp", Level::info},
      {std::nullopt, "net::cdp::handler", Level::err},
      {std::nullopt, "net::cdp::handler::frames", Level::err},
      {std::nullopt, "glib", Level::info},
      {std::nullopt, std::string(kFacadeTarget), Level::info},
      {std::nullopt, "dbx::pool", Level::info},
      {std::nullopt, "agent.compact", Level::info},
      {std::nullopt, "browser_ops", Level::info},
      // Environment directives.
      {"warn", "config::mod", Level::warn},
      {"warn", "glib", Level::warn},
      {"db=trace,info", "db::pool", Level::trace},
      {"db=trace,info", "config::mod", Level::info},
      {"db=trace", "config::mod", Level::info},
      {"db=trace", "glib", Level::info},
      {" db = Debug , ERROR ", "db::pool", Level::debug},
      {" db = Debug , ERROR ", "glib", Level::err},
      {"db=error,db::pool=trace", "db::pool::conn", Level::trace},
      {"db=error,db::pool=trace", "db::queue", Level::err},
      {"db::pool=trace,db=error", "db::pool", Level::trace},
      {"db=debug,db=off", "db", Level::off},
      {"warning,glib=critical", "glib", Level::critical},
  };
  for (const auto& c : cases) {
    const auto filter = c.directives ? Filter::parse(*c.directives) : Filter::defaults();
    ASSERT_TRUE(filter.has_value()) << *c.directives;
    EXPECT_EQ(filter->level_for(c.target), c.expected)
        << c.directives.value_or("<defaults>") << " / " << c.target;
  }
}

TEST(LoggingFilter, MalformedDirectivesAreRejected) {
  for (const char* text : {"", " , ", "loud", "db=", "=info", "db=loud", "info,verbose"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(LoggingFilter, EnvironmentFallsBackToDefaults) {
  const std::vector<std::pair<const char*, Level>> cases = {{nullptr, Level::info},
                                                            {"", Level::info},
                                                            {"loud", Level::info},
                                                            {"db=", Level::info},
                                                            {"error", Level::err}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env(std::string(kFilterEnv), value);
    EXPECT_EQ(Filter::from_env().level_for("config::mod"), expected) << (value ? value : "unset");
  }
}

TEST(LoggingDir, FollowsTheLocalDataDirectory) {
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/data/xdg", "/home/u", "/data/xdg/nolvaai-agent/logs"},
      {nullptr, "/home/u", "/home/u/.local/share/nolvaai-agent/logs"},
      {"", "/home/u", "/home/u/.local/share/nolvaai-agent/logs"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/nolvaai-agent/logs"},
      {nullptr, nullptr, "./nolvaai-agent/logs"},
      {nullptr, "", "./nolvaai-agent/logs"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(log_dir(), c.expected)
        << (c.xdg ? c.xdg : "unset") << " " << (c.home ? c.home : "unset");
  }
}

TEST(LoggingLoggers, OneSharedLoggerPerTargetAtItsFilterLevel) {
  const auto a = get("config::mod");
  EXPECT_EQ(a, get("config::mod"));
  EXPECT_NE(a, get("config::other"));
  EXPECT_EQ(a->name(), "config::mod");

  set_filter(*Filter::parse("warn,config=trace"));
  EXPECT_EQ(a->level(), Level::trace);  // existing loggers follow a new filter
  EXPECT_EQ(get("glib")->level(), Level::warn);
  set_filter(Filter::defaults());
  EXPECT_EQ(a->level(), Level::info);
  EXPECT_EQ(get("glib")->level(), Level::info);
  set_filter(Filter::development());
  EXPECT_EQ(a->level(), Level::debug);
  EXPECT_EQ(get("glib")->level(), Level::info);
  EXPECT_EQ(get(kDevToolsHandlerTarget)->level(), Level::err);
}

TEST(LoggingLoggers, CaptureSeesWhatPassesTheFilter) {
  const auto early = get("inbox::service");  // created before the capture exists
  LogCapture capture;
  early->debug("seeded {} items", 3);
  get("glib")->debug("foreign debug");
  get("glib")->info("foreign info");
  get(kDevToolsHandlerTarget)->warn("handler warning");

  EXPECT_TRUE(capture.contains("seeded 3 items", "inbox::service"));
  EXPECT_FALSE(capture.contains("seeded 3 items", "glib"));
  EXPECT_TRUE(capture.contains("foreign info"));
  EXPECT_FALSE(capture.contains("foreign debug"));
  EXPECT_FALSE(capture.contains("handler warning"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_TRUE(flush());
}

// A record stamped at `at`, as a logger would hand it to its sinks.
void log_at(spdlog::sinks::sink& sink, std::chrono::system_clock::time_point at,
            std::string_view text) {
  sink.log(spdlog::details::log_msg(at, {}, "boot::setup", Level::info, text));
}

TEST(LoggingDailyFile, RollsForwardAtUtcMidnightAndKeepsOldFiles) {
  TempDir tmp;
  const auto dir = tmp / "nested" / "logs";
  const auto sink = make_daily_file_sink(dir);  // opens today's file, making the folders
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const auto late = today + std::chrono::days(1) + std::chrono::hours(23) +
                    std::chrono::minutes(59) + std::chrono::seconds(59);
  const auto next = late + std::chrono::seconds(2);

  log_at(*sink, late, "last of the day");
  log_at(*sink, next, "first of the next day");
  log_at(*sink, late + std::chrono::milliseconds(500), "stamped before midnight, written after");

  EXPECT_EQ(file_names(dir), (std::set<std::string>{log_file_name(today), log_file_name(late),
                                                    log_file_name(next)}));
  const auto day1 = util::read_file(dir / log_file_name(late));
  const auto day2 = util::read_file(dir / log_file_name(next));
  EXPECT_NE(day1.find(" INFO boot::setup: last of the day\n"), std::string::npos) << day1;
  EXPECT_EQ(day1.find("next day"), std::string::npos);
  EXPECT_NE(day2.find("first of the next day"), std::string::npos);
  EXPECT_NE(day2.find("stamped before midnight"), std::string::npos);
  EXPECT_FALSE(has_escape(day1 + day2));
}

TEST(LoggingDailyFile, NameCarriesTheUtcDate) {
  using namespace std::chrono;
  const auto at = sys_days{year{2026} / 3 / 9} + hours(23) + minutes(59);
  EXPECT_EQ(log_file_name(at), "agent.log.2026-03-09");
  EXPECT_EQ(log_file_name(at + minutes(1)), "agent.log.2026-03-10");
}

TEST(LoggingDailyFile, RecreatesAMissingDirectoryOnRollover) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  const auto sink = make_daily_file_sink(dir);
  fs::remove_all(dir);
  const auto tomorrow = std::chrono::system_clock::now() + std::chrono::days(1);
  log_at(*sink, tomorrow, "after the folder vanished");
  EXPECT_NE(util::read_file(dir / log_file_name(tomorrow)).find("after the folder vanished"),
            std::string::npos);
}

TEST(LoggingDailyFile, ThrowsWhenTheFileCannotBeCreated) {
  TempDir tmp;
  util::write_file_atomic(tmp / "blocker", "not a folder");
  EXPECT_THROW(make_daily_file_sink(tmp / "blocker" / "logs"), std::system_error);
}

TEST(LoggingInitDeathTest, WritesTheDayFileForEarlyAndLateLoggers) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
  ScopedEnv filter(std::string(kFilterEnv), nullptr);
  ScopedEnv colour("NO_COLOR", nullptr);
  const auto started = std::chrono::system_clock::now();
  std::shared_ptr<spdlog::logger> early;
  run_initialised_child(
      tmp / "console.txt", [&] { early = get("config::mod"); },
      [&] {
        early->info("early logger line");
        get("db::pool")->debug("own debug line");
        get("glib")->debug("foreign debug line");
        get("glib")->info("foreign info line");
        get(kDevToolsHandlerTarget)->warn("handler warning");
        spdlog::info("facade line");
      });

  const auto log = read_todays_log(tmp / "nolvaai-agent" / "logs", started);
  for (const char* line :
       {" INFO config::mod: early logger line\n", " INFO glib: foreign info line\n",
        " INFO spdlog: facade line\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The process logs at info by default, its own targets included.
  EXPECT_EQ(log.find("own debug line"), std::string::npos);
  EXPECT_EQ(log.find("foreign debug line"), std::string::npos);
  EXPECT_EQ(log.find("handler warning"), std::string::npos);
  EXPECT_FALSE(has_escape(log));
  const auto console = util::read_file(tmp / "console.txt");
  EXPECT_NE(console.find("early logger line"), std::string::npos);
  EXPECT_TRUE(has_escape(console));  // colours on the console, never in the file
}

TEST(LoggingInitDeathTest, NoColorDecidesConsoleColours) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& [value, coloured] : cases) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
    ScopedEnv colour("NO_COLOR", value);
    run_initialised_child(
        tmp / "console.txt", [] {}, [] { get("shell::window")->warn("console line"); });
    const auto console = util::read_file(tmp / "console.txt");
    EXPECT_NE(console.find("shell::window: console line"), std::string::npos) << console;
    EXPECT_EQ(has_escape(console), coloured) << (value ? value : "unset");
  }
}

TEST(LoggingInitDeathTest, AppliesTheEnvironmentFilter) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
  ScopedEnv filter(std::string(kFilterEnv), "error,glib=debug");
  const auto started = std::chrono::system_clock::now();
  run_initialised_child(
      tmp / "console.txt", [] {},
      [] {
        get("config::mod")->warn("own warning");
        get("config::mod")->error("own error");
        get("glib")->debug("foreign debug");
      });
  const auto log = read_todays_log(tmp / "nolvaai-agent" / "logs", started);
  EXPECT_EQ(log.find("own warning"), std::string::npos);
  EXPECT_NE(log.find("own error"), std::string::npos);
  EXPECT_NE(log.find("foreign debug"), std::string::npos);
}

TEST(LoggingInitDeathTest, CurrentDirectoryStandsInForAnUnknownDataDirectory) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const auto started = std::chrono::system_clock::now();
  const auto cwd = fs::current_path();
  run_initialised_child(
      tmp / "console.txt", [&] { fs::current_path(tmp.path()); },
      [] { get("app::run")->info("in the current directory"); });
  ASSERT_EQ(fs::current_path(), cwd);
  const auto log = read_todays_log(tmp / "nolvaai-agent" / "logs", started);
  EXPECT_NE(log.find("in the current directory"), std::string::npos);
}

TEST(LoggingInitDeathTest, StopsWhenTheLogFileCannotBeCreated) {
  TempDir tmp;
  util::write_file_atomic(tmp / "data", "a file where the data folder should be");
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "data").c_str());
  EXPECT_EXIT(init(), ::testing::ExitedWithCode(EXIT_FAILURE),
              "^initializing rolling file appender failed");
}

TEST(LoggingInitDeathTest, StopsOnASecondInit) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
  EXPECT_EXIT(
      {
        init();
        init();
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "failed to set global default subscriber");
}

}  // namespace
}  // namespace nolva::logging
