#include "shell/ipc.hpp"

#include <atomic>

namespace nolva::shell {

struct Reply::State {
  explicit State(Sender s) : send(std::move(s)) {}
  ~State() {
    if (!done.exchange(true)) send(false, Json("command ended without an answer"));
  }
  bool claim() { return !done.exchange(true); }

  Sender send;
  std::atomic<bool> done{false};
};

Reply::Reply(Sender send) : state_(std::make_shared<State>(std::move(send))) {}

void Reply::ok(Json value) const {
  if (state_->claim()) state_->send(true, std::move(value));
}

void Reply::fail(std::string text) const {
  if (state_->claim()) state_->send(false, Json(std::move(text)));
}

bool Reply::answered() const { return state_->done.load(); }

}  // namespace nolva::shell
