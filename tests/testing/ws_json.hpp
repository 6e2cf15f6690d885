#pragma once

// JSON frames over a client WebSocket for tests that drive the /ws hub. `run` is the
// test's own way to run a coroutine to completion (its runtime or harness).

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/websocket.hpp"
#include "runtime/race.hpp"

namespace nolva::testing {

template <class Run>
void ws_send_json(Run&& run, const std::shared_ptr<net::WebSocket>& s,
                  const boost::json::object& action) {
  auto write = [](std::shared_ptr<net::WebSocket> s,
                  std::string t) -> boost::asio::awaitable<void> {
    co_await s->write_text(std::move(t));
  };
  run(write(s, boost::json::serialize(action)));
}

// The next frame as JSON; null when none comes within a generous bound.
template <class Run>
boost::json::value ws_next_json(Run&& run, const std::shared_ptr<net::WebSocket>& s) {
  auto read = [](std::shared_ptr<net::WebSocket> s) -> boost::asio::awaitable<std::string> {
    auto work = s->read();
    auto frame = co_await runtime::with_timeout(std::chrono::seconds(60), std::move(work));
    if (!frame || !*frame) co_return std::string();
    co_return (*frame)->data;
  };
  const auto text = run(read(s));
  return text.empty() ? boost::json::value(nullptr) : boost::json::parse(text);
}

}  // namespace nolva::testing
