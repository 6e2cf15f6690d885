#include "log/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/text.hpp"

namespace nolva::logging {

namespace {

namespace fs = std::filesystem;

// The top-level areas of the source tree (and the non-path areas the program logs
// under). A target whose first module-path segment is one of these is the program's own.
// clang-format off
constexpr std::string_view kOwnAreas[] = {
    "agent", "api", "app", "auth", "boot", "business", "commands", "config", "db", "dispatch",
    "error", "inbox", "js_pipeline_runner", "llm", "memory", "menu", "module", "net",
    "observability", "platform", "rag", "resources", "runtime", "services", "shell", "sink",
    "state", "storage", "subscriptions", "tray", "util", "workspace", "ws"};
// clang-format on

constexpr std::string_view kFileStem = "agent.log";

std::string_view trim(std::string_view s) { return util::trim_chars(s, " \t"); }

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn},      {"error", Level::err},
      {"err", Level::err},     {"critical", Level::critical}, {"off", Level::off}};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// "db" covers "db" and "db::pool" but not "dbx" or "db.x".
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool colours_from_env() { return env("NO_COLOR") == nullptr; }

// Levels as fixed-width upper-case words, so that targets line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                  "ERROR", " CRIT", "  OFF"};
    const auto name = kNames[static_cast<std::size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// "2026-01-02T03:04:05.678901Z  INFO db::pool: message". The colour range (%^..%$)
// only matters to the console sink; the file sink ignores it.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

// Days since the epoch of the UTC date of `at`; the file changes when this grows.
std::int64_t utc_day(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::days>(at).time_since_epoch().count();
}

// One file per UTC day, written with an unbuffered append per record: nothing is held
// back in memory, so a crash loses no line that was logged before it.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DailyFileSink(fs::path dir) : dir_(std::move(dir)) {
    set_formatter_(make_formatter());
    open_for(std::chrono::system_clock::now());
  }
  ~DailyFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Only ever forward: a record stamped just before midnight but written just after
    // a newer one stays in the newer file instead of reopening yesterday's.
    if (utc_day(msg.time) > day_) {
      try {
        open_for(msg.time);
      } catch (const std::system_error& e) {
        // Keep writing to the old day's file rather than dropping the record; the next
        // record tries again.
        report_once(e.what());
      }
    }
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    write_all(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  void open_for(std::chrono::system_clock::time_point at) {
    std::error_code ec;
    fs::create_directories(dir_, ec);  // a failure shows up as the open's error
    const auto path = dir_ / log_file_name(at);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = utc_day(at);
    reported_ = false;
  }

  void write_all(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw spdlog::spdlog_ex("cannot write the log file", errno);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  void report_once(const char* what) {
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "log file rollover failed: %s\n", what);
  }

  fs::path dir_;
  int fd_ = -1;
  std::int64_t day_ = 0;
  bool reported_ = false;
};

// Before init() (tests, tools) the program's own debug lines are kept, so that they can
// be observed; init() then applies the process's filter.
Filter initial_filter() {
  if (const char* v = env(kFilterEnv.data())) {
    if (auto parsed = Filter::parse(v)) return *parsed;
  }
  return Filter::development();
}

// The process-wide state behind get(). Never destroyed: loggers handed out may be used
// from static destructors and detached threads until the process is gone.
struct Hub {
  Hub() : filter(initial_filter()) {
    console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colours_from_env() ? spdlog::color_mode::always : spdlog::color_mode::never);
    console->set_formatter(make_formatter());
    fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    fanout->add_sink(console);
  }

  std::shared_mutex mu;  // guards loggers and filter
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  Filter filter;
  std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> console;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
  std::atomic<bool> initialised{false};
};

Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

[[noreturn]] void stop_process(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  flush();
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

Filter::Filter(Level fallback, std::vector<std::pair<std::string, Level>> directives)
    : fallback_(fallback), directives_(std::move(directives)) {}

Filter Filter::defaults() {
  return Filter(Level::info, {{std::string(kDevToolsHandlerTarget), Level::err}});
}

Filter Filter::development() {
  std::vector<std::pair<std::string, Level>> directives;
  for (const auto area : kOwnAreas) directives.emplace_back(area, Level::debug);
  directives.emplace_back(kDevToolsHandlerTarget, Level::err);
  return Filter(Level::info, std::move(directives));
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::optional<Level> fallback;
  std::vector<std::pair<std::string, Level>> directives;
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    any = true;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      fallback = parse_level(item);
      if (!fallback) return std::nullopt;
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(directives, [&](const auto& d) { return d.first == target; });
    directives.emplace_back(target, *level);
  }
  if (!any) return std::nullopt;
  return Filter(fallback.value_or(Level::info), std::move(directives));
}

Filter Filter::from_env() {
  if (const char* v = env(kFilterEnv.data())) {
    if (auto parsed = parse(v)) return *parsed;
  }
  return defaults();
}

Level Filter::level_for(std::string_view target) const {
  Level level = fallback_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, l] : directives_) {
    if (covers(prefix, target) && (!matched || prefix.size() > best)) {
      level = l;
      best = prefix.size();
      matched = true;
    }
  }
  return level;
}

std::string log_file_name(std::chrono::system_clock::time_point at) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
  return fmt::format("{}.{:04}-{:02}-{:02}", kFileStem, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

spdlog::sink_ptr make_daily_file_sink(const fs::path& dir) {
  return std::make_shared<DailyFileSink>(dir);
}

fs::path log_dir() {
  fs::path base = ".";
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = env("HOME"); home && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".local" / "share";
  }
  return base / "nolvaai-agent" / "logs";
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& h = hub();
  const std::string key(target);
  {
    std::shared_lock lock(h.mu);
    if (auto it = h.loggers.find(key); it != h.loggers.end()) return it->second;
  }
  std::unique_lock lock(h.mu);
  auto& slot = h.loggers[key];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(key, h.fanout);
    slot->set_level(h.filter.level_for(key));
  }
  return slot;
}

void set_filter(const Filter& filter) {
  auto& h = hub();
  std::unique_lock lock(h.mu);
  h.filter = filter;
  for (auto& [target, logger] : h.loggers) logger->set_level(filter.level_for(target));
}

void init() {
  auto& h = hub();
  if (h.initialised.exchange(true)) {
    stop_process("failed to set global default subscriber", "logging is already initialised");
  }
  const auto filter = Filter::from_env();
  const auto dir = log_dir();
  spdlog::sink_ptr file;
  try {
    file = make_daily_file_sink(dir);
  } catch (const std::exception& e) {
    stop_process("initializing rolling file appender failed", e.what());
  }
  h.console->set_color_mode(colours_from_env() ? spdlog::color_mode::always
                                               : spdlog::color_mode::never);
  h.fanout->add_sink(file);
  set_filter(filter);
  spdlog::set_default_logger(get(kFacadeTarget));
}

bool flush(std::chrono::milliseconds bound) {
  auto fanout = hub().fanout;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto work = [fanout, done] {
    try {
      fanout->flush();
    } catch (...) {
      // A sink that cannot flush has nothing more to give; the caller is leaving anyway.
    }
    done->set_value();
  };
  try {
    // Detached so that a sink stuck on a blocked stream cannot hold the caller past
    // the bound; it owns everything it touches.
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
  return finished.wait_for(bound) == std::future_status::ready;
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { hub().fanout->add_sink(sink_); }

LogCapture::~LogCapture() { hub().fanout->remove_sink(sink_); }

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

bool LogCapture::contains(std::string_view text, std::optional<std::string_view> target) const {
  const auto all = records();
  return std::any_of(all.begin(), all.end(), [&](const Record& r) {
    return r.message.find(text) != std::string::npos && (!target || r.target == *target);
  });
}

}  // namespace nolva::logging
