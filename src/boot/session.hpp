#pragma once

// The account session: building a MountedAccount for one account directory, taking a
// session down, and the account operations the account commands expose (list, active
// id, set active, mount in place, unmount). Each service still to come adds its own
// steps to the build and the teardown.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>
#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/services.hpp"
#include "auth/account_index.hpp"
#include "secrets/credential_store.hpp"
#include "business/nolvaai/gateway/sync.hpp"
#include "llm/service.hpp"
#include "observability/writer.hpp"
#include "platform/address_guard.hpp"
#include "runtime/cancellation.hpp"
#include "state/app_state.hpp"

namespace nolva::boot::session {

// Registers services of the layers above boot (chat, and each subsystem that joins) with
// an account being built. Called for every account build, after the services of boot's
// own (the call log and the gateway sync), in the order given.
using ServiceRegistrar = std::function<void(account::AccountServices&, const state::MountedAccount&,
                                            const state::AppState&)>;

// Process-wide things a session build and teardown use besides the container.
struct SessionServices {
  std::vector<ServiceRegistrar> registrars;
  std::shared_ptr<secrets::CredentialStore> credentials = secrets::default_credential_store();
  observability::WriterOptions call_log;
  // The address guard of the platform client. The product guard; tests name the fake
  // servers they start on 127.0.0.1.
  platform::http::GuardOptions platform_guard;
};

// The process-wide model router, the LLM service over it (its call records go to the
// call log of the mounted account) and the anonymous platform client on the configured
// API base. The account manager is left to the first session build.
state::ProcessServices make_process_services(const config::AppConfig& config,
                                             const SessionServices& services);

// Hands one closed model call to the call log of the account mounted at that moment.
void record_llm_call(const llm::service::CallRecord& record);

// Puts an account's model settings in effect on the process objects: reads models.toml
// of `account_dir`, reloads the router, empties the LLM service's client cache, sets
// each instance's rate limit (8 concurrent and 50 a minute unless configured) and lays
// the cached gateway catalogue over the built-in one. Blocking (file and credential
// store): never on an io thread.
void apply_account_models(const state::ProcessServices& process,
                          const std::filesystem::path& account_dir, secrets::CredentialStore& secrets);

// The hooks through which the gateway sync of the mounted account reads the container and
// puts its result in effect.
business::nolvaai::gateway::BootSyncContext gateway_sync_context(const state::AppState& app,
                                                                 const SessionServices& services);

struct BuildMountInputs {
  // The account's id, "_init" while signed out.
  std::string account_id;
  std::filesystem::path account_dir;
  // The new session's root token, made by the caller.
  runtime::CancellationToken account_cancel;
  SessionServices services;
  // The container's process-wide objects, whose content the build changes in place.
  state::ProcessServices process;
  // Start-up logs the platform session it restores; an account switch does not.
  bool log_restored_session = false;
  // The container the account joins. Without one (tools, tests) only the call log is
  // registered.
  std::optional<state::AppState> app;
};

// Opens the account's databases ("open DbBundle: <cause>" on failure), stores a pending
// sign-in, puts the account's model settings in effect, restores its sign-in into the
// account manager (checking that it belongs to this directory) and hands its token to
// the platform client, and registers the account's services (started by
// start_services once the account is in the slot). Synchronous
// and blocking: call it on the shell's main thread or a blocking-pool thread, never on
// an io thread.
std::expected<std::shared_ptr<state::MountedAccount>, std::string> build_mounted_account(
    BuildMountInputs inputs);

// Registers with a built account the services that need the container: the gateway
// sync and those of `services.registrars`. The build does it itself when given the
// container; start-up, which makes the container around its first account, calls it.
void register_container_services(const state::MountedAccount& mounted, const state::AppState& app,
                                 const SessionServices& services);

// Start-up's account half: resolves the data and account directories of `config`
// (setup::resolve_account_layout), builds the session of the active account (or of the
// signed-out "_init" folder) and returns the container holding it. Fails with the
// layout's texts or the database bundle's own text. Synchronous; the setup hook calls
// it on the main thread.
std::expected<state::AppState, std::string> start(config::AppConfig config,
                                                  SessionServices services);

// Starts the services of an account that was just stored in the slot.
void start_services(const state::MountedAccount& session);

// Takes a session that already left the slot down: stops its services in reverse order
// — its runs end first, the call-log writer drains into the old database last — then
// cancels its account token. Never fails.
boost::asio::awaitable<void> teardown(std::shared_ptr<state::MountedAccount> session);
// The same from a thread outside the runtime, waiting at most `bound`; false when the
// teardown had not finished by then (it goes on in the background).
bool teardown_blocking(std::shared_ptr<state::MountedAccount> session,
                       std::chrono::milliseconds bound);

// Runs a task on the desktop shell's main thread. An error text when the shell no
// longer accepts tasks.
using RunOnMain = std::function<std::expected<void, std::string>(std::function<void()>)>;

// The account list as the front-end reads it: {"active_id": …, "accounts": […]}.
boost::json::object list_accounts(const state::AppState& app);
// The active id, or "_init".
std::string get_active_account_id(const state::AppState& app);
// Changes only the index (the next start uses it): "account '…' not in index",
// "save index: …".
std::expected<void, std::string> set_active_account(const state::AppState& app,
                                                    std::string_view id);

// Switches the running process to `account_id` under the mount lock:
//  1. refuses an id that is not a safe folder name or not in the index before anything
//     is torn down ("account '…' not in index");
//  2. creates the account folder ("create new data dir: …");
//  3. takes the current session out of the slot and tears it down;
//  4. builds the new session on the main thread ("schedule build on main thread: …",
//     "build_mounted_account oneshot dropped", or the build's own text);
//  5. records the id as active in the index ("save index: …"; the new session is then
//     torn down again) and only then stores the session in the slot.
// After a failure at 3 or later no account is mounted; the old one is not restored.
boost::asio::awaitable<std::expected<void, std::string>> mount_account(state::AppState app,
                                                                       RunOnMain run_on_main,
                                                                       std::string account_id,
                                                                       SessionServices services);

// Takes the mounted account down and leaves the process signed out: teardown, the
// stored session token removed from the credential store, the index's active id
// cleared. With nothing mounted it only logs "unmount_core: already unmounted".
boost::asio::awaitable<void> unmount_core(state::AppState app, SessionServices services);

}  // namespace nolva::boot::session
