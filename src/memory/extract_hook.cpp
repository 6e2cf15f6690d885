#include "memory/extract_hook.hpp"

#include <boost/asio/this_coro.hpp>

#include "log/logging.hpp"
#include "runtime/race.hpp"

namespace nolva::memory {

namespace {

auto log() { return logging::get("memory::extract_hook"); }

boost::asio::awaitable<void> extract_in_background(
    std::shared_ptr<extraction::ExtractMemoriesService> service, runtime::CancellationToken token,
    std::string session, std::string identity, std::vector<llm::types::Message> messages,
    std::uint64_t turn) {
  auto work = service->extract(session, std::move(identity), std::move(messages), turn);
  auto result = co_await runtime::run_until_cancelled(std::move(token), std::move(work));
  if (!result) co_return;  // the account stopped
  if (!*result) {
    log()->warn("extractMemories failed error={} session={}", result->error(), session);
  } else if (**result > 0) {
    log()->info("extractMemories stored fragments count={} session={}", **result, session);
  }
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> ExtractMemoriesHook::execute(
    const agent::hooks::PostTurnContextCompat& ctx) {
  if (token_.is_cancelled()) co_return std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  tasks_->spawn(ex,
                extract_in_background(service_, token_.child(), ctx.session_id, ctx.identity_id,
                                      ctx.messages, ctx.turn),
                "extract_memories");
  co_return std::nullopt;
}

}  // namespace nolva::memory
