#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>

#include "shell/types.hpp"

namespace nolva::shell {

// The answer channel of one IPC call. Exactly one answer reaches the page: the
// first ok()/fail() wins, later ones are dropped, and a call whose last Reply copy
// goes away unanswered is failed with "command ended without an answer" so that
// the page's promise never hangs. Copyable and thread-safe.
class Reply {
 public:
  // `send` gets either the result (ok) or the failure text; it is called once.
  using Sender = std::function<void(bool ok, Json value)>;
  explicit Reply(Sender send);

  void ok(Json value) const;
  void fail(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of a page: the command name, its arguments (an object whose keys are
// the camelCase argument names) and the label of the calling window.
struct Invocation {
  std::string name;
  boost::json::object args;
  std::string window_label;
  Reply reply;
};

// Handles an invocation of the program's own commands; false when the name is not
// one of them (the shell then rejects the call as an unknown command and the
// invocation stays unanswered by the handler).
using IpcHandler = std::function<bool(Invocation)>;

}  // namespace nolva::shell
