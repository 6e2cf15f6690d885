#include "agent/cancel.hpp"

namespace nolva::agent::cancel {

void ActiveCancelTokens::insert(std::string conversation_id, runtime::CancellationToken token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(std::move(conversation_id), std::move(token));
}

void ActiveCancelTokens::remove(std::string_view conversation_id,
                                const runtime::CancellationToken& token) {
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(std::string(conversation_id));
  if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

std::optional<runtime::CancellationToken> ActiveCancelTokens::get(
    std::string_view conversation_id) const {
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(std::string(conversation_id));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::size_t ActiveCancelTokens::cancel_all() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, token] : tokens_) token.cancel();
  return tokens_.size();
}

}  // namespace nolva::agent::cancel
