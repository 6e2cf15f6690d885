#pragma once

// The registry of running turns: which cancellation token stops the run working in each
// conversation. A run's token is an ordinary runtime::CancellationToken.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/cancellation.hpp"

namespace nolva::agent::cancel {

// The tokens of the runs working in each conversation of the mounted account; the Stop
// action looks a conversation's token up and cancels it. Thread-safe; every operation is
// atomic on its key.
class ActiveCancelTokens {
 public:
  // Registers `token` for the conversation, replacing an earlier one.
  void insert(std::string conversation_id, runtime::CancellationToken token);
  // Removes the entry only while it still holds `token` (a newer run keeps its own).
  void remove(std::string_view conversation_id, const runtime::CancellationToken& token);
  std::optional<runtime::CancellationToken> get(std::string_view conversation_id) const;
  // Cancels every registered token (entries stay); the number cancelled.
  std::size_t cancel_all() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, runtime::CancellationToken> tokens_;
};

}  // namespace nolva::agent::cancel
