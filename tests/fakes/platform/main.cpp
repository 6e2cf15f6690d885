// fake-platform: the fake platform services as a program, for trying the application
// without outside services (point the platform API base and gateway base at it).

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_platform.hpp"

namespace {

void usage(std::FILE* out) {
  std::fputs(
      "Usage: fake-platform [--port N] [--dev-tokens]\n"
      "\n"
      "Serves a fake of the platform's accounts API and model gateway on 127.0.0.1.\n"
      "  --port N       listen on port N (default: a free port chosen by the system)\n"
      "  --dev-tokens   sign-ins answer with offline development tokens\n"
      "  --help         show this text\n"
      "\n"
      "The sign-in code is returned in the reply's dev_code; the password sign-in accepts\n"
      "\"correct horse\". Stop it with Ctrl-C.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  nolva::testing::fakes::FakePlatformOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--dev-tokens") {
      options.dev_tokens = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "fake-platform: invalid port %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else {
      std::fprintf(stderr, "fake-platform: unknown argument %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  boost::asio::io_context io;
  nolva::testing::fakes::FakePlatform fake(io.get_executor(), options);
  try {
    fake.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-platform: cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("fake-platform listening on %s\n", fake.base_url().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    fake.stop();
    io.stop();
  });
  io.run();
  return 0;
}
