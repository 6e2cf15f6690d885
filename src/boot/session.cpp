#include "boot/session.hpp"

#include <system_error>

#include "auth/keychain.hpp"
#include "log/logging.hpp"
#include "boot/setup.hpp"
#include "business/nolvaai/gateway/client.hpp"
#include "business/nolvaai/gateway/model_settings.hpp"
#include "db/account.hpp"
#include "error/error.hpp"
#include "llm/account_config.hpp"
#include "llm/router_build.hpp"
#include "observability/call_scope.hpp"
#include "observability/sink.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include "util/text.hpp"
#include "ws/message.hpp"

namespace nolva::boot::session {

namespace fs = std::filesystem;
using auth::account_index::Index;
namespace gateway = business::nolvaai::gateway;
using business::nolvaai::auth::AccountAuthState;
using business::nolvaai::auth::AccountManager;
using business::nolvaai::auth::TokenStore;
using llm::account_config::AccountModelsConfig;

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

// Whether the sign-in stored in the account's database belongs to the directory being
// mounted. A sign-in of another account (a database copied or written under the wrong
// folder) is wiped from memory and from its row, so the user signs in again instead of
// working under someone else's session.
void check_sign_in_owner(const fs::path& account_dir, state::AccountManagerCell& cell,
                         const db::DbPool& business) {
  const std::string name = account_dir.filename().native();
  if (name.empty() || name == auth::account_index::kInitDir || !util::is_valid_utf8(name)) return;
  const bool polluted = cell.write([&](AccountManager& m) {
    const auto& account = m.state().account;
    if (!account || account->id == name) return false;
    session_log()->error(
        "auth_state in account dir DB does not match dir name — pollution detected, wiping "
        "in-memory state + DB row (user will be sent to AuthFlow to re-verify) "
        "expected_account_id={} restored_account_id={}",
        name, account->id);
    m.state() = AccountAuthState{};
    return true;
  });
  if (!polluted) return;
  try {
    business.get()->exec("DELETE FROM config WHERE key = 'auth_state'");
  } catch (const std::exception& e) {
    session_log()->warn(
        "pollution cleanup: DELETE config.auth_state failed (next mount will re-detect) error={}",
        e.what());
  }
}

// The restored session's token (and node, when one is stored) on the platform client.
void restore_platform_session(const state::ProcessServices& process, bool log_restored) {
  const auto state = process.account_manager->read([](const AccountManager& m) {
    return std::pair{m.state().token, m.state().active_node_id};
  });
  if (!state.first) return;
  process.platform_client->write([&](platform::http::PlatformHttpClient& c) {
    c.set_token(*state.first);
    if (state.second) c.set_node_id(state.second);
  });
  if (log_restored) {
    logging::get("boot::setup")
        ->info("Platform HTTP client (token + active_node_id) restored from auth state has_node={}",
               state.second.has_value());
  }
}

// Writes the account's call records. Registered first, so it starts before and stops
// after every service whose runs make model or tool calls: a call that closes while the
// account is being switched is still filed under its own account.
class CallLogService : public account::AccountService {
 public:
  CallLogService(std::string account_id, db::DbPool business,
                 observability::WriterOptions options)
      : account_id_(std::move(account_id)),
        business_(std::move(business)),
        options_(std::move(options)) {}
  std::string_view name() const override { return "call_log"; }
  void start(runtime::CancellationToken token) override {
    // Without a writer the account runs on and its call records are refused.
    try {
      writer_ = observability::sink::spawn_agent_call_log_sink(account_id_, business_,
                                                               std::move(token), options_);
    } catch (const std::exception& e) {
      session_log()->error(
          "agent_call_log sink failed to start; call records are not kept error={}", e.what());
    }
  }
  boost::asio::awaitable<void> stop() override {
    if (!writer_) co_return;
    writer_->cancel();
    // The writer drains what it holds into the account's database before its thread ends.
    auto joined = runtime::blocking([w = writer_] { w->join(); });
    co_await std::move(joined);
  }

 private:
  std::string account_id_;
  db::DbPool business_;
  observability::WriterOptions options_;
  std::shared_ptr<observability::CallLogWriter> writer_;
};

// The model-gateway sync of the account, in the background on the service's token.
class GatewaySyncService : public account::AccountService {
 public:
  explicit GatewaySyncService(gateway::BootSyncContext context) : context_(std::move(context)) {}
  std::string_view name() const override { return "gateway_sync"; }
  void start(runtime::CancellationToken token) override {
    token_ = token;
    // The context moves into the task: it holds the container, which holds this
    // account, so keeping it here would keep the account alive for ever.
    sync_.spawn(runtime::global().executor(), run(std::move(token), std::move(context_)),
                "gateway boot sync");
  }
  // A sync may be writing the account's model settings and putting them in effect on
  // the process's router: the next account is built only after it has ended.
  boost::asio::awaitable<void> stop() override {
    token_.cancel();
    auto ended = runtime::with_timeout(std::chrono::seconds(10), sync_.idle());
    const bool done = co_await std::move(ended);
    if (!done) {
      session_log()->warn("gateway boot sync still running after the account stopped");
    }
  }

 private:
  static boost::asio::awaitable<void> run(runtime::CancellationToken token,
                                          gateway::BootSyncContext context) {
    auto work = gateway::run_boot_sync(std::move(context));
    co_await runtime::run_until_cancelled(std::move(token), std::move(work));
  }
  gateway::BootSyncContext context_;
  runtime::CancellationToken token_;
  runtime::TaskGroup sync_;
};

}  // namespace

state::ProcessServices make_process_services(const config::AppConfig& config,
                                             const SessionServices& services) {
  state::ProcessServices out;
  out.llm_router = std::make_shared<llm::router::ModelRouter>();
  out.llm_service = std::make_shared<llm::service::LlmService>(
      out.llm_router, llm::service::ServiceOptions{.record_sink = record_llm_call});
  out.platform_client = std::make_shared<state::PlatformClientCell>(
      platform::http::PlatformHttpClient(config.platform.api_base, services.platform_guard));
  return out;
}

void record_llm_call(const llm::service::CallRecord& r) {
  // The scope fixes the account mounted now and hands the record to its writer when it
  // closes at the end of this function.
  observability::LlmCallScope scope(observability::CallerContext{
      r.caller_kind, r.agent_id, r.dispatch_id, r.origin_conversation_id, r.account_id});
  scope.model(r.model);
  scope.via(r.via);
  scope.role(r.role);
  scope.stream(r.stream);
  scope.input_tokens(r.input);
  scope.output_tokens(r.output);
  scope.sum_tokens(r.sum);
  if (r.duration_ms) scope.duration_ms(*r.duration_ms);
  if (r.error) scope.error(*r.error);
  if (r.status) scope.status(*r.status);
}

void apply_account_models(const state::ProcessServices& process, const fs::path& account_dir,
                          secrets::CredentialStore& secrets) {
  // The caller's credential store outlives the store made here: that one lives only as long
  // as someone uses the account's settings.
  std::shared_ptr<secrets::CredentialStore> keys(std::shared_ptr<void>(), &secrets);
  gateway::account_model_settings(account_dir, std::move(keys), process.llm_service)
      ->apply_current();
}

gateway::BootSyncContext gateway_sync_context(const state::AppState& app,
                                              const SessionServices& services) {
  gateway::BootSyncContext c;
  c.signed_in = [cell = app.account_manager]() -> boost::asio::awaitable<bool> {
    co_return cell && cell->read([](const AccountManager& m) {
      return m.state().is_authenticated && m.state().token.has_value();
    });
  };
  c.gateway_base = [config = app.config]() -> boost::asio::awaitable<std::string> {
    co_return config->snapshot().platform.gateway_base;
  };
  c.mounted = [slot = app.session]() -> std::optional<gateway::MountedRef> {
    auto m = slot->load();
    if (!m) return std::nullopt;
    return gateway::MountedRef{m, fs::path(m->data_dir)};
  };
  c.platform_client =
      [cell = app.platform_client]() -> boost::asio::awaitable<platform::http::PlatformHttpClient> {
    co_return cell->copy();
  };
  // The account's settings store: the sync's changes share the model routes' lock and are
  // put in effect as they are saved.
  c.io = gateway::store_io(gateway::model_settings_deps(services.credentials, app.llm_service));
  return c;
}

void register_container_services(const state::MountedAccount& mounted, const state::AppState& app,
                                 const SessionServices& services) {
  mounted.services->add(std::make_shared<GatewaySyncService>(gateway_sync_context(app, services)));
  for (const auto& add : services.registrars) {
    if (add) add(*mounted.services, mounted, app);
  }
}

namespace {

// The build; its failure keeps the bundle's own text apart from the "open DbBundle: "
// context an in-place mount reports.
std::expected<std::shared_ptr<state::MountedAccount>, Error> build_account(
    BuildMountInputs inputs) {
  const std::string dir_text = inputs.account_dir.native();
  std::optional<db::DbBundle> dbs;
  try {
    dbs = db::open_account_databases(dir_text);
  } catch (const Error& e) {
    return std::unexpected(e.within("open DbBundle: "));
  } catch (const std::exception& e) {
    return std::unexpected(Error(ErrorKind::Database, e.what(), "open DbBundle: "));
  }
  setup::consume_pending_auth_state(inputs.account_dir, dbs->business,
                                    *inputs.services.credentials);
  state::ProcessServices& process = inputs.process;
  if (!process.llm_router || !process.llm_service || !process.platform_client) {
    // A build outside a container (tests, tools): services of its own.
    const state::ProcessServices made =
        make_process_services(config::AppConfig::make_default(), inputs.services);
    if (!process.llm_router) process.llm_router = made.llm_router;
    if (!process.llm_service) {
      process.llm_service = std::make_shared<llm::service::LlmService>(
          process.llm_router, llm::service::ServiceOptions{.record_sink = record_llm_call});
    }
    if (!process.platform_client) process.platform_client = made.platform_client;
  }
  apply_account_models(process, inputs.account_dir, *inputs.services.credentials);

  // The manager lock is the process's: holders of it see the new account's sign-in.
  AccountManager manager =
      AccountManager::with_db(dbs->business, TokenStore(inputs.services.credentials));
  if (process.account_manager) {
    process.account_manager->write([&](AccountManager& m) { m = std::move(manager); });
  } else {
    process.account_manager = std::make_shared<state::AccountManagerCell>(std::move(manager));
  }
  check_sign_in_owner(inputs.account_dir, *process.account_manager, dbs->business);
  restore_platform_session(process, inputs.log_restored_session);

  auto mounted = std::make_shared<state::MountedAccount>(
      state::MountedAccount{inputs.account_id, dir_text, *dbs, inputs.account_cancel,
                            process.account_manager,
                            std::make_shared<account::AccountServices>(inputs.account_id)});
  auto& services = *mounted->services;
  services.add(std::make_shared<CallLogService>(inputs.account_id, dbs->business,
                                                inputs.services.call_log));
  if (inputs.app) register_container_services(*mounted, *inputs.app, inputs.services);
  session_log()->info("mounted account built account_id={} data_dir={}", inputs.account_id,
                      dir_text);
  return mounted;
}

}  // namespace

BuildResult build_mounted_account(BuildMountInputs inputs) {
  auto built = build_account(std::move(inputs));
  if (!built) return std::unexpected(std::string(built.error().what()));
  return std::move(*built);
}

std::expected<state::AppState, std::string> start(config::AppConfig config,
                                                  SessionServices services) {
  auto layout = setup::resolve_account_layout(config);
  if (!layout) return std::unexpected(layout.error());
  state::ProcessServices process = make_process_services(config, services);
  auto mounted = build_account({layout->account_id, layout->account_dir,
                                runtime::CancellationToken(), services, process,
                                /*log_restored_session=*/true, std::nullopt});
  // Start-up reports the bundle's own text; the context belongs to in-place mounts.
  if (!mounted) return std::unexpected(mounted.error().message());
  // The container is made around the first account (it shares that account's manager
  // cell); the services that need the container join the account before it starts.
  process.account_manager = (*mounted)->account_manager;
  state::AppState app = state::AppState::create(std::move(config), nullptr, std::move(process));
  register_container_services(**mounted, app, services);
  app.session->swap(*mounted);
  start_services(**mounted);
  return app;
}

void start_services(const state::MountedAccount& session) {
  if (session.services) session.services->start_all(session.account_token);
}

boost::asio::awaitable<void> teardown(std::shared_ptr<state::MountedAccount> session) {
  if (!session) co_return;
  if (session->services) {
    auto stop = session->services->stop_all();
    co_await std::move(stop);
  }
  session->account_token.cancel();
}

bool teardown_blocking(std::shared_ptr<state::MountedAccount> session,
                       std::chrono::milliseconds bound) {
  auto done = boost::asio::co_spawn(runtime::global().executor(), teardown(std::move(session)),
                                    boost::asio::use_future);
  return done.wait_for(bound) == std::future_status::ready;
}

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

  // The old account's services and runs end before anything of the new one starts.
  if (auto old = app.session->swap(nullptr)) {
    auto down = teardown(std::move(old));
    co_await std::move(down);
  }
  // The node id stays: a new account with a token but no stored node keeps it.
  app.platform_client->write([](platform::http::PlatformHttpClient& c) { c.clear_token(); });

  auto [tx, rx] = runtime::oneshot<BuildResult>();
  auto sender = std::make_shared<runtime::OneShotSender<BuildResult>>(std::move(tx));
  BuildMountInputs inputs{account_id, *dir, runtime::CancellationToken(), services,
                          app.process_services(), false, app};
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
    // Never started: only its token is left to cancel.
    mounted->account_token.cancel();
    co_return std::unexpected(saved.error());
  }
  app.session->swap(mounted);
  // Services may do blocking work as they start (files, SQLite): off the io threads.
  co_await runtime::blocking([&] { start_services(*mounted); });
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
  {
    auto down = teardown(prev);
    co_await std::move(down);
  }
  app.platform_client->write([](platform::http::PlatformHttpClient& c) {
    c.clear_token();
    c.set_node_id(std::nullopt);
  });
  const fs::path data_dir = app.data_directory();
  co_await runtime::blocking([&] {
    // The old account's row is written signed out: its database is the manager's still.
    if (app.account_manager) {
      app.account_manager->write([](AccountManager& m) {
        m.state() = AccountAuthState{};
        m.persist_to_db();
      });
    }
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
