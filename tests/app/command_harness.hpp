#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "shell/command_registry.hpp"
#include "shell/headless_shell.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::testing {

// Calls commands through a registry over a headless shell and waits for answers.
class CommandHarness {
 public:
  CommandHarness()
      : registry(shell, [](std::function<void()> t) { std::thread(std::move(t)).detach(); }) {}

  // "ok:<json>" or "err:<text>".
  std::string call(const std::string& name, std::string_view args = "{}") {
    auto answer = std::make_shared<std::optional<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    shell::Reply reply([answer, mu](bool ok, shell::Json v) {
      std::lock_guard lock(*mu);
      *answer = ok ? "ok:" + boost::json::serialize(v) : "err:" + std::string(v.as_string());
    });
    if (!registry.handle({name, boost::json::parse(args).as_object(), "main", reply})) {
      return "<not handled>";
    }
    const bool done = wait_until([&] {
      std::lock_guard lock(*mu);
      return answer->has_value();
    });
    if (!done) return "<no answer>";
    std::lock_guard lock(*mu);
    return **answer;
  }

  shell::HeadlessShell shell;
  shell::CommandRegistry registry;
};

}  // namespace nolva::testing
