#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolva::logging {

using Level = spdlog::level::level_enum;

// The environment variable holding filter directives: comma-separated, each either a
// bare level (the level of targets no directive names) or `target=level`. A directive
// names a module-path prefix: "db" covers "db" and "db::pool", not "dbx" or "db.x"; the
// longest matching directive wins. Levels: trace, debug, info, warn, error, critical, off.
inline constexpr std::string_view kFilterEnv = "SPDLOG_LEVEL";

// The message handler of the built-in browser's DevTools client. It is chatty, so the
// default filter keeps only its errors.
inline constexpr std::string_view kDevToolsHandlerTarget = "net::cdp::handler";

// The target of records sent through spdlog's own default logger (`spdlog::info(...)`),
// which libraries may use; init() points that logger at our sinks.
inline constexpr std::string_view kFacadeTarget = "spdlog";

// Which level each target logs at. Immutable once built; cheap to copy.
class Filter {
 public:
  // The process's filter when the environment gives none: info for every target, error
  // for the DevTools handler. (Debug lines, one per streamed piece in places, would fill
  // the log file quickly.)
  static Filter defaults();
  // Debug for the program's own targets, otherwise as defaults(); the filter of loggers
  // before init() (tests and tools). "Own" means the first segment of the module path
  // is one of the top-level areas of the source tree ("config::mod", "db::pool",
  // "agent::runner"); targets that are not module paths ("trace.events",
  // "browser_ops") and names of outside libraries count as foreign.
  static Filter development();
  // The directives of kFilterEnv's syntax; nullopt when any directive is malformed or
  // there is none. Without a bare level, targets no directive names log at info.
  static std::optional<Filter> parse(std::string_view directives);
  // kFilterEnv parsed, or defaults() when it is unset, empty or malformed.
  static Filter from_env();

  Level level_for(std::string_view target) const;

 private:
  Filter(Level fallback, std::vector<std::pair<std::string, Level>> directives);

  Level fallback_;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs process-wide logging: console on standard output (no colours when NO_COLOR
// is set and non-empty) and the daily file "agent.log.YYYY-MM-DD" (UTC date) under
// log_dir(), with the filter from the environment. Loggers created earlier keep working
// and gain the file. spdlog's default logger becomes the kFacadeTarget logger.
// Call once, first thing in the process. Stops the process with "initializing rolling
// file appender failed" when the log file cannot be created, and with "failed to set
// global default subscriber" on a second call.
void init();

// "<local data dir>/nolvaai-agent/logs": the local data dir is $XDG_DATA_HOME when it is
// an absolute path, else "$HOME/.local/share" when HOME is absolute, else ".".
std::filesystem::path log_dir();

// The logger of one module-path target ("config::mod", "db::pool"). Works before init()
// (console only) and is a shared-lock map look-up after the first call for a target.
// All loggers share the same sinks. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Flushes every sink, waiting at most `bound`; false when a sink did not finish in time
// (a blocked standard output, say). For the moment before a forced exit.
bool flush(std::chrono::milliseconds bound = std::chrono::seconds(2));

// Replaces the filter of every existing and future logger. init() applies the
// environment's filter; tests use this to try other settings.
void set_filter(const Filter& filter);

// The daily file sink on its own: "agent.log.YYYY-MM-DD" in `dir` by the UTC date of
// each record, moving to a new file with the first record of a later day; old files
// stay. Opens today's file at once, creating `dir` as needed, and throws
// std::system_error when it cannot. Never writes colour codes.
spdlog::sink_ptr make_daily_file_sink(const std::filesystem::path& dir);

// The name of the log file of the UTC day holding `at`.
std::string log_file_name(std::chrono::system_clock::time_point at);

// Test hook: while alive, keeps every record that passes its logger's level, from all
// targets, so that a module's tests can assert its log lines.
class LogCapture {
 public:
  struct Record {
    std::string target;
    Level level;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // Whether some record's message contains `text` (and, when given, has that target).
  bool contains(std::string_view text, std::optional<std::string_view> target = {}) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace nolva::logging
