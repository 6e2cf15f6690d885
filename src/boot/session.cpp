#include "boot/session.hpp"

#include <system_error>

#include "auth/keychain.hpp"
#include "boot/logging.hpp"
#include "boot/setup.hpp"
#include "db/account.hpp"
#include "observability/sink.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "util/text.hpp"
#include "ws/message.hpp"

namespace nolva::boot::session {

namespace fs = std::filesystem;
using auth::account_index::Index;

namespace {

auto session_log() { return logging::get("boot::session"); }
auto command_log() { return logging::get("commands::account"); }

using BuildResult = std::expected<std::shared_ptr<state::MountedAccount>, std::string>;

std::string not_in_index(std::string_view id) {
  return "account '" + std::string(id) + "' not in index";
}

// The new account's folder, created, once the id proved safe and known.
std::expected<fs::path, std::string> prepare_account_dir(const fs::path& data_dir,
                                                         const std::string& id) {
  const Index index = Index::load(data_dir);
  if (!auth::account_index::is_safe_account_id(id) || index.find(id) == nullptr) {
    return std::unexpected(not_in_index(id));
  }
  const fs::path dir = *auth::account_index::account_dir(data_dir, id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create new data dir: " + ec.message());
  if (!util::is_valid_utf8(dir.native())) return std::unexpected("non-UTF8 data dir");
  return dir;
}

std::expected<void, std::string> record_active(const fs::path& data_dir, const std::string& id) {
  Index index = Index::load(data_dir);
  if (auto r = index.set_active(id); !r) return r;
  if (auto r = index.save(data_dir); !r) return std::unexpected("save index: " + r.error());
  return {};
}

}  // namespace

BuildResult build_mounted_account(BuildMountInputs inputs) {
  const std::string dir_text = inputs.account_dir.native();
  std::optional<db::DbBundle> dbs;
  try {
    dbs = db::open_account_databases(dir_text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("open DbBundle: ") + e.what());
  }
  setup::consume_pending_auth_state(inputs.account_dir, dbs->business,
                                    *inputs.services.credentials);
  auto mounted = std::make_shared<state::MountedAccount>(
      state::MountedAccount{inputs.account_id, dir_text, *dbs, nullptr, inputs.account_cancel});
  // The writer holds its own copy of the child token, so the temporary is safe here.
  // Without a writer the account runs on and its call records are refused.
  try {
    mounted->call_log = observability::sink::spawn_agent_call_log_sink(
        inputs.account_id, dbs->business, inputs.account_cancel.child(), inputs.services.call_log);
  } catch (const std::exception& e) {
    session_log()->error("agent_call_log sink failed to start; call records are not kept error={}",
                         e.what());
  }
  session_log()->info("mounted account built account_id={} data_dir={}", inputs.account_id,
                      dir_text);
  return mounted;
}

std::expected<state::AppState, std::string> start(config::AppConfig config,
                                                  SessionServices services) {
  auto layout = setup::resolve_account_layout(config);
  if (!layout) return std::unexpected(layout.error());
  auto mounted = build_mounted_account(
      {layout->account_id, layout->account_dir, runtime::CancellationToken(), std::move(services)});
  if (!mounted) {
    // Start-up reports the bundle's own text; the prefix belongs to in-place mounts.
    constexpr std::string_view kPrefix = "open DbBundle: ";
    std::string text = mounted.error();
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return std::unexpected(std::move(text));
  }
  return state::AppState::create(std::move(config), std::move(*mounted));
}

void teardown(const state::MountedAccount& session) { session.account_token.cancel(); }

boost::json::object list_accounts(const state::AppState& app) {
  const Index index = Index::load(app.data_directory());
  boost::json::array accounts;
  for (const auto& e : index.accounts) accounts.push_back(auth::account_index::entry_json(e));
  boost::json::object out;
  out["active_id"] = index.active_id ? boost::json::value(*index.active_id) : nullptr;
  out["accounts"] = std::move(accounts);
  return out;
}

std::string get_active_account_id(const state::AppState& app) {
  return Index::load(app.data_directory())
      .active_id.value_or(std::string(auth::account_index::kInitDir));
}

std::expected<void, std::string> set_active_account(const state::AppState& app,
                                                    std::string_view id) {
  if (auto r = record_active(app.data_directory(), std::string(id)); !r) return r;
  command_log()->info("set_active_account; awaiting restart to take effect account_id={}", id);
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> mount_account(state::AppState app,
                                                                       RunOnMain run_on_main,
                                                                       std::string account_id,
                                                                       SessionServices services) {
  auto guard = co_await app.mount_lock->lock();
  command_log()->info("mount_account: in-place via run_on_main_thread account_id={}", account_id);
  const fs::path data_dir = app.data_directory();

  // The id is checked before the running session is touched: a bad id costs nothing.
  auto dir = co_await runtime::blocking([&] { return prepare_account_dir(data_dir, account_id); });
  if (!dir) co_return std::unexpected(dir.error());

  if (auto old = app.session->swap(nullptr)) teardown(*old);

  auto [tx, rx] = runtime::oneshot<BuildResult>();
  auto sender = std::make_shared<runtime::OneShotSender<BuildResult>>(std::move(tx));
  BuildMountInputs inputs{account_id, *dir, runtime::CancellationToken(), services};
  auto posted = run_on_main([sender, inputs]() { sender->send(build_mounted_account(inputs)); });
  if (!posted) co_return std::unexpected("schedule build on main thread: " + posted.error());
  sender.reset();  // the main-thread task now holds the only sending end
  auto built = co_await rx.receive();
  if (!built) co_return std::unexpected(std::string("build_mounted_account oneshot dropped"));
  if (!*built) co_return std::unexpected(built->error());
  std::shared_ptr<state::MountedAccount> mounted = std::move(**built);

  // The index names the new account only once its session exists.
  auto saved = co_await runtime::blocking([&] { return record_active(data_dir, account_id); });
  if (!saved) {
    teardown(*mounted);
    co_return std::unexpected(saved.error());
  }
  app.session->swap(std::move(mounted));
  app.ws_manager->broadcast(
      "global",
      ws::WsMessage::of("AccountMounted", boost::json::object{{"account_id", account_id}}));
  command_log()->info("mount_account: in-place hot-swap complete account_id={}", account_id);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> unmount_core(state::AppState app, SessionServices services) {
  auto guard = co_await app.mount_lock->lock();
  auto prev = app.session->swap(nullptr);
  if (!prev) {
    command_log()->info("unmount_core: already unmounted");
    co_return;
  }
  command_log()->info("unmount_core: taking down mounted account prev_arc_strong={}",
                      prev.use_count());
  teardown(*prev);
  const fs::path data_dir = app.data_directory();
  co_await runtime::blocking([&] {
    // A store that cannot be reached leaves the entries; the next sign-in replaces them.
    try {
      auth::keychain::delete_token(*services.credentials);
      auth::keychain::delete_account_token(prev->account_id, *services.credentials);
    } catch (const AppError&) {
    }
    Index index = Index::load(data_dir);
    index.active_id.reset();
    if (auto r = index.save(data_dir); !r) {
      command_log()->warn(
          "unmount: failed to clear active_id in accounts/index.json (non-fatal) error={}",
          r.error());
    }
  });
  app.ws_manager->broadcast("global", ws::WsMessage::bare("AccountUnmounted"));
  const long residual = prev.use_count() - 1;
  prev.reset();
  command_log()->info(
      "unmount_core: complete (scheduler drained; other background tasks draining on "
      "account_cancel) local_drop_residual_estimate={}",
      residual);
}

}  // namespace nolva::boot::session
