#include "app/shell_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <system_error>

namespace nolva::app {

ShellContext build_shell_context() {
  ShellContext ctx;
  ctx.version = shell::parsed_version();
  ctx.main_window = shell::main_window_spec();
  ctx.assets = &shell::embedded_assets();
  return ctx;
}

namespace {
struct ThreadJob {
  const std::function<void()>* fn;
  bool ok = true;
  std::string error;
};

void* context_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    (*job->fn)();
  } catch (const std::exception& e) {
    job->ok = false;
    job->error = e.what();
  } catch (...) {
    job->ok = false;
    job->error = "unknown error";
  }
  return nullptr;
}
}  // namespace

bool run_on_context_thread(const std::function<void()>& fn) {
  constexpr size_t kStack = 8u * 1024u * 1024u;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  ThreadJob job{&fn};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "unable to create thread with 8MiB stack");
  }
  pthread_setname_np(thread, "shell-context");
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated shell context panicked during creation: %s\n",
                 job.error.c_str());
  }
  return job.ok;
}

}  // namespace nolva::app
