#include "app/dispatch_wiring.hpp"

#include "agent/tools/dispatch/agent_emit.hpp"
#include "agent/tools/dispatch/dispatch_ops.hpp"
#include "inbox/store.hpp"

namespace nolva::app {

namespace {

// An offer as a task: unknown texts keep the constructor's values.
dispatch::DispatchTask task_of(api::DispatchOffer offer) {
  auto category = dispatch::parse_category(offer.category).value_or(dispatch::DispatchCategory::System);
  auto source = dispatch::parse_source(offer.source).value_or(dispatch::DispatchSource::Internal);
  auto task = dispatch::make_task(std::move(offer.task_type), category, source);
  if (auto p = dispatch::parse_priority(offer.priority)) task.priority = *p;
  if (auto l = dispatch::parse_lane(offer.lane)) task.lane = *l;
  if (!offer.conversation_id.empty()) task.conversation_id = std::move(offer.conversation_id);
  task.data = std::move(offer.data);
  return task;
}

// The account's dispatch service while it runs.
std::shared_ptr<dispatch::DispatchService> running(const std::weak_ptr<account::AccountServices>& w) {
  auto services = w.lock();
  auto service = services ? services->find<dispatch::DispatchService>() : nullptr;
  return service && service->running() ? service : nullptr;
}

}  // namespace

boot::session::ServiceRegistrar dispatch_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    dispatch::DispatchOptions options;
    // The inbox keeps its items in the queue database; its retention rides the clean-up.
    options.cleanup.queue_sweeps.emplace_back("inbox", inbox::cleanup::cleanup_old_inbox);
    services.add(std::make_shared<dispatch::DispatchService>(mounted.dbs.queue, mounted.dbs.business,
                                                             app.ws_manager, options));
  };
}

std::shared_ptr<dispatch::DispatchService> current_dispatch_service(
    const state::SessionSlot& session) {
  const auto mounted = session.load();
  if (!mounted || !mounted->services) return nullptr;
  return mounted->services->find<dispatch::DispatchService>();
}

api::DispatchSender dispatch_sender_of(std::shared_ptr<dispatch::DispatchService> service) {
  if (!service) return {};
  return [service](api::DispatchOffer offer) { return service->try_offer(task_of(std::move(offer))); };
}

void offer_dispatch_tools(agent::tools::ToolRegistry& tools, const state::MountedAccount& mounted) {
  namespace dt = agent::tools::dispatch;
  std::weak_ptr<account::AccountServices> services = mounted.services;
  dt::HandleSource handle = [services]() -> std::optional<dt::DispatchHandle> {
    auto service = running(services);
    if (!service) return std::nullopt;
    return dt::DispatchHandle{service->tracker(), service->intake()->channel()};
  };
  dt::CancelSource cancel = [services]() -> std::shared_ptr<dispatch::CancelService> {
    auto service = running(services);
    return service ? service->cancel_service() : nullptr;
  };
  // The event catalog is not part of the account yet: only built-in types are accepted.
  tools.register_tool(std::make_shared<dt::AgentEmit>(handle, dt::CatalogLookup{}));
  tools.register_tool(
      std::make_shared<dt::DispatchOps>(mounted.dbs.queue, handle, cancel, dt::CatalogLookup{}));
}

api::chat::DispatchCanceller chat_dispatch_canceller(const state::MountedAccount& mounted) {
  std::weak_ptr<account::AccountServices> services = mounted.services;
  return [services](const std::string& conversation_id) -> std::expected<std::size_t, std::string> {
    auto service = running(services);
    if (!service) return 0;
    try {
      std::size_t n = 0;
      for (const auto& effect :
           service->cancel_service()->cancel_by_conversation(conversation_id, "user", "chat.cancel")) {
        n += effect.cancelled ? 1 : 0;
      }
      return n;
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

}  // namespace nolva::app
