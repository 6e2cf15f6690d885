// fake-llm-provider: the scripted model provider of the tests as a program of its own, so the
// application can be tried without an outside service. Every request gets the default reply
// unless a test scripted others over the control routes.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fakes/fake_llm_provider.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: fake-llm-provider [--port N]\n"
    "\n"
    "A model provider for trying the application without an outside service. It listens on\n"
    "127.0.0.1 and answers every request with a short fixed text, one-shot or streamed:\n"
    "  POST /v1/chat/completions   OpenAI-compatible (instance base URL http://127.0.0.1:N/v1)\n"
    "  POST /v1/messages           Anthropic Messages (instance base URL http://127.0.0.1:N)\n"
    "\n"
    "A test scripts it over the same port:\n"
    "  POST /__fake/replies        JSON array of replies, answered to the next requests in order\n"
    "  POST /__fake/default        one reply, the answer once the queue is empty\n"
    "  POST /__fake/release        lets every stream held by a reply's \"hold\" go on\n"
    "  GET  /__fake/requests       {\"count\": N, \"in_flight\": M}\n"
    "A reply: {\"text\": [\"piece\", ...], \"reasoning\": \"...\", \"tool_calls\": [{\"id\": "
    "\"...\",\n"
    "  \"name\": \"...\", \"arguments\": {...}}], \"status\": 402, \"error_body\": \"...\",\n"
    "  \"hold\": true, \"hold_after\": 1, \"streamed\": true}  (every member optional; "
    "\"streamed\"\n"
    "  keeps the reply for a streamed request, one-shot requests get the default meanwhile)\n"
    "\n"
    "  --port N   port to listen on (default 0: chosen by the system; the port is printed)\n"
    "  --help     this text\n";

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        std::fprintf(stderr, "fake-llm-provider: invalid port: %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "fake-llm-provider: unknown argument: %s\n\n%s", argv[i], kUsage.data());
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // reach sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nolva::runtime::Runtime runtime;
  runtime.start();
  nolva::fakes::FakeLlmProvider provider(runtime.executor(), static_cast<std::uint16_t>(port));
  provider.enable_control();
  try {
    provider.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-llm-provider: cannot listen on port %lu: %s\n", port, e.what());
    return 1;
  }
  std::printf("fake-llm-provider listening on %s\n", provider.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  provider.stop();
  return 0;
}
