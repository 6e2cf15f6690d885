#include "commands/account/account_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "log/logging.hpp"
#include "runtime/runtime.hpp"

namespace nolva::commands::account {

namespace session = boot::session;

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
    return session::list_accounts(src->state->require());
  });
  registry.add_async("get_active_account_id",
                     [src](const shell::CommandCall&) -> shell::CommandOutcome {
                       return shell::Json(session::get_active_account_id(src->state->require()));
                     });
  registry.add_async("set_active_account",
                     [src](const shell::CommandCall& call) -> shell::CommandOutcome {
                       const std::string id = call.args.string("id");
                       return answer(session::set_active_account(src->state->require(), id));
                     });
  registry.add_async(
      "mount_account", [src](const shell::CommandCall& call) -> shell::CommandOutcome {
        std::string id = call.args.string("accountId");
        const state::AppState& app = src->state->require();
        shell::Shell& sh = call.shell;
        session::RunOnMain on_main = [&sh](std::function<void()> task) {
          return sh.run_on_main(std::move(task));
        };
        return answer(on_runtime(
            session::mount_account(app, std::move(on_main), std::move(id), src->services)));
      });
  registry.add_async("unmount_account", [src](const shell::CommandCall&) -> shell::CommandOutcome {
    on_runtime(session::unmount_core(src->state->require(), src->services));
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
