#include "shell/command_registry.hpp"

#include <stdexcept>

#include "log/logging.hpp"
#include "error/app_error.hpp"

namespace nolva::shell {

CommandRegistry::CommandRegistry(Shell& shell, Executor executor)
    : shell_(shell), executor_(std::move(executor)) {}

void CommandRegistry::add(std::string name, bool async, CommandFn fn) {
  if (commands_.contains(name)) throw std::logic_error("command registered twice: " + name);
  commands_.emplace(std::move(name), Entry{async, std::move(fn)});
}

void CommandRegistry::add_sync(std::string name, CommandFn fn) {
  add(std::move(name), false, std::move(fn));
}

void CommandRegistry::add_async(std::string name, CommandFn fn) {
  add(std::move(name), true, std::move(fn));
}

bool CommandRegistry::contains(std::string_view name) const {
  return commands_.contains(std::string(name));
}

void run_command(const CommandFn& fn, const Invocation& inv, Shell& shell) {
  try {
    const Args args(inv.args, inv.name);
    auto outcome = fn(CommandCall{args, shell, inv.window_label});
    if (outcome) {
      inv.reply.ok(std::move(*outcome));
    } else {
      inv.reply.fail(std::move(outcome.error()));
    }
  } catch (const AppError& e) {
    inv.reply.fail(e.text());
  } catch (const std::exception& e) {
    inv.reply.fail(e.what());
  } catch (...) {
    inv.reply.fail("command failed with an unknown error");
  }
}

bool CommandRegistry::handle(Invocation inv) {
  const auto it = commands_.find(inv.name);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  if (!entry.async) {
    run_command(entry.fn, inv, shell_);
    return true;
  }
  // The entry outlives the task: the table is never changed once the shell runs.
  executor_(
      [fn = &entry.fn, inv = std::move(inv), &shell = shell_] { run_command(*fn, inv, shell); });
  return true;
}

}  // namespace nolva::shell
