#include "rag/pdf/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nolva::rag::pdf {
namespace {

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::optional<ChildResult> run_child(const std::vector<std::string>& argv,
                                     const ChildLimits& limits, std::string* start_error) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];  // close-on-exec: carries errno when exec fails
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (start_error) *start_error = std::strerror(errno);
    return std::nullopt;
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (start_error) *start_error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    if (devnull >= 0) ::close(devnull);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    if (limits.memory_bytes > 0) {
      struct rlimit rl {
        limits.memory_bytes, limits.memory_bytes
      };
      ::setrlimit(RLIMIT_AS, &rl);
    }
    struct rlimit core {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &core);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execv(args[0], args.data());
    const int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so a kill never misses the group
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (devnull >= 0) ::close(devnull);
  int exec_errno = 0;
  const bool exec_failed = ::read(err_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  ::close(err_pipe[0]);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  char buf[65536];
  bool open = !exec_failed;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto room = limits.max_output - result.output.size();
    result.output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), room));
    if (static_cast<std::size_t>(n) > room) {
      result.output_capped = true;
      break;
    }
  }
  ::close(out_pipe[0]);
  if (result.timed_out || result.output_capped) kill_group(pid);
  // The output is closed; a child that still runs until the deadline is killed then.
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill_group(pid);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  ::kill(-pid, SIGKILL);  // leftovers of the group
  if (exec_failed) {
    if (start_error) *start_error = std::strerror(exec_errno);
    return std::nullopt;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace nolva::rag::pdf
