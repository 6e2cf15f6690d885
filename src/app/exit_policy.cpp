#include "app/exit_policy.hpp"

#include <unistd.h>

#include <chrono>

#include "app/run.hpp"
#include "log/logging.hpp"

namespace nolva::app {

std::atomic<bool> RESTART_IN_PROGRESS{false};

void flush_logs_bounded() { logging::flush(std::chrono::milliseconds(200)); }

void force_exit(int32_t code) {
  logging::get("app")->info("force_exit: bypassing atexit handlers via _exit code={}", code);
  stop_accounts_for_exit();
  flush_logs_bounded();
  ::_exit(code);
}

void on_exit_request(shell::ExitRequest& request) {
  const auto log = logging::get("app");
  const std::string code = request.code() ? std::to_string(*request.code()) : "none";
  if (RESTART_IN_PROGRESS.load()) {
    log->info(
        "ExitRequested — restart in progress, letting shell default exit run (spawn "
        "新进程已发生) code={}",
        code);
    return;
  }
  log->info("ExitRequested — preventing default exit, using force_exit (Cmd+Q 路径) code={}", code);
  request.prevent_exit();
  force_exit(request.code().value_or(0));
}

}  // namespace nolva::app
