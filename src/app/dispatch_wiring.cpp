#include "app/dispatch_wiring.hpp"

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

}  // namespace

boot::session::ServiceRegistrar dispatch_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    services.add(std::make_shared<dispatch::DispatchService>(mounted.dbs.queue, mounted.dbs.business,
                                                             app.ws_manager));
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

}  // namespace nolva::app
