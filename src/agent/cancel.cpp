#include "agent/cancel.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolva::agent::cancel {

boost::asio::awaitable<void> CancelToken::cancelled() const {
  if (is_cancelled()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!is_cancelled()) {
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void ActiveCancelTokens::insert(std::string conversation_id, std::shared_ptr<CancelToken> token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(std::move(conversation_id), std::move(token));
}

void ActiveCancelTokens::remove(std::string_view conversation_id,
                                const std::shared_ptr<CancelToken>& token) {
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(std::string(conversation_id));
  if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

std::shared_ptr<CancelToken> ActiveCancelTokens::get(std::string_view conversation_id) const {
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(std::string(conversation_id));
  return it == tokens_.end() ? nullptr : it->second;
}

std::size_t ActiveCancelTokens::cancel_all() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, token] : tokens_) token->cancel();
  return tokens_.size();
}

}  // namespace nolva::agent::cancel
