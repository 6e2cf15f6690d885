#include "commands/account/account_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "log/logging.hpp"
#include "runtime/runtime.hpp"

namespace nolva::commands::account {

namespace {

// Runs an account operation on the runtime and waits for it. Commands run on the
// blocking pool, never on an io thread, so the wait stalls no coroutine.
template <class T>
T on_runtime(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(runtime::global().executor(), std::move(op), boost::asio::use_future)
      .get();
}

shell::CommandOutcome answer(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return shell::Json(nullptr);
}

}  // namespace

void register_commands(shell::CommandRegistry& registry, AccountSources sources) {
  auto src = std::make_shared<const AccountSources>(std::move(sources));

  registry.add_async("list_accounts", [src](const shell::CommandCall&) -> shell::CommandOutcome {
    return src->session()->list_accounts();
  });
  registry.add_async("get_active_account_id",
                     [src](const shell::CommandCall&) -> shell::CommandOutcome {
                       return shell::Json(src->session()->active_account_id());
                     });
  registry.add_async("set_active_account",
                     [src](const shell::CommandCall& call) -> shell::CommandOutcome {
                       const std::string id = call.args.string("id");
                       return answer(src->session()->set_active_account(id));
                     });
  registry.add_async(
      "mount_account", [src](const shell::CommandCall& call) -> shell::CommandOutcome {
        std::string id = call.args.string("accountId");
        return answer(on_runtime(src->session()->mount(std::move(id))));
      });
  registry.add_async("unmount_account", [src](const shell::CommandCall&) -> shell::CommandOutcome {
    on_runtime(src->session()->unmount());
    return shell::Json(nullptr);
  });
  registry.add_sync("request_restart",
                    [src](const shell::CommandCall& call) -> shell::CommandOutcome {
                      logging::get("commands::account")->info("frontend requested restart");
                      if (src->before_restart) src->before_restart();
                      call.shell.request_restart();
                      return shell::Json(nullptr);
                    });
}

}  // namespace nolva::commands::account
