#pragma once

#include <atomic>
#include <cstdint>

#include "shell/types.hpp"

namespace nolva::app {

// Set by the restart command just before it asks the shell to restart; never
// cleared. While set, exit requests are let through so the restart can happen.
extern std::atomic<bool> RESTART_IN_PROGRESS;

// Logs "force_exit: bypassing atexit handlers via _exit", flushes the log (bounded
// to about 200 ms) and ends the process at once with `code`: no exit handlers,
// no static destructors, background threads are not asked to stop.
[[noreturn]] void force_exit(int32_t code);

// The exit callback: every exit request ends in force_exit with the request's
// code (0 without one), except during a user-requested restart.
void on_exit_request(shell::ExitRequest& request);

// Flushes buffered log output, giving up after about 200 ms so that a stuck sink
// cannot keep the process from ending. The one hook for the process log.
void flush_logs_bounded();

}  // namespace nolva::app
