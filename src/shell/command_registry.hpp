#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/args.hpp"
#include "shell/ipc.hpp"
#include "shell/shell.hpp"
#include "shell/types.hpp"

namespace nolva::shell {

// What a command receives: its decoded-on-demand arguments, the shell and the
// label of the calling window.
struct CommandCall {
  const Args& args;
  Shell& shell;
  const std::string& window_label;
};

// A command's outcome: its JSON result (null for nothing) or its failure text.
// Commands may also throw: an AppError becomes its text form, an ArgError its
// message, any other exception its what().
using CommandOutcome = Result<Json>;
using CommandFn = std::function<CommandOutcome(const CommandCall&)>;

// The program's own IPC commands, by exact name. Synchronous commands run inside
// handle() on the calling (main) thread; asynchronous ones are handed to the
// executor and answer when they end. Each call is answered exactly once.
//
// The table is filled during start-up, before the shell runs; afterwards it is
// only read, so handle() may be called from any thread.
class CommandRegistry {
 public:
  // Runs an asynchronous command's work somewhere other than the main thread.
  using Executor = std::function<void(std::function<void()>)>;

  CommandRegistry(Shell& shell, Executor executor);

  // Adding a name twice is a programming error (throws std::logic_error).
  void add_sync(std::string name, CommandFn fn);
  void add_async(std::string name, CommandFn fn);

  bool contains(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // False for a name that is not registered: nothing runs and the invocation is
  // left to the shell to reject.
  bool handle(Invocation inv);

 private:
  struct Entry {
    bool async;
    CommandFn fn;
  };
  void add(std::string name, bool async, CommandFn fn);

  Shell& shell_;
  Executor executor_;
  std::unordered_map<std::string, Entry> commands_;
};

// Runs one command and answers its reply; exposed for tests of single commands.
void run_command(const CommandFn& fn, const Invocation& inv, Shell& shell);

}  // namespace nolva::shell
