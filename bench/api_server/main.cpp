// The loopback API server in a process of its own, for benchmarks that measure it from
// another process: the application's router over a bare API state with a fresh token.
// Once it listens it prints "<port> <token>" on one line. Then each line "broadcast <n>" on
// standard input sends n task events to every /ws client and answers "ok"; the end of
// input stops it.
#include <boost/json.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "api/router.hpp"
#include "api/server.hpp"
#include "log/logging.hpp"
#include "runtime/runtime.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"

int main() {
  using namespace nolva;
  if (auto quiet = logging::Filter::parse("warn")) logging::set_filter(*quiet);
  util::raise_open_file_limit();  // as the application does at start
  runtime::Runtime rt{runtime::RuntimeOptions{4, 4}};
  rt.start();
  const std::string token = util::uuid_v4();
  api::ApiState state;
  state.api_token = [token]() -> std::optional<std::string> { return token; };
  const auto hub = state.hub;
  api::ApiServer server(rt.executor(), state, api::create_router());
  std::cout << server.port() << ' ' << token << std::endl;

  const auto payload =
      boost::json::object{{"task_id", "t1"}, {"event_type", "progress"}, {"ts_ms", 1}};
  std::string line;
  while (std::getline(std::cin, line)) {
    constexpr std::string_view kBroadcast = "broadcast ";
    if (!line.starts_with(kBroadcast)) continue;
    const int n = std::stoi(line.substr(kBroadcast.size()));
    for (int i = 0; i < n; ++i) hub->broadcast("global", ws::WsMessage::of("TaskEvent", payload));
    std::cout << "ok" << std::endl;
  }
  server.stop();
  return 0;
}
