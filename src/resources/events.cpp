#include "resources/events.hpp"

#include <chrono>

#include "log/logging.hpp"
#include "runtime/race.hpp"
#include "ws/manager.hpp"

namespace nolva::resources::events {

namespace bj = boost::json;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::int64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string_view kind_of(const ResourceEvent& event) {
  static constexpr std::string_view kNames[] = {
      "Acquired", "UseStarted", "UseEnded", "Renewed", "Released",
      "Expired", "Revoked", "OwnerDeathGraceStarted", "OwnerDeathSwept",
      "CapacityRejected", "Conflict", "WaiterEnqueued", "DeadlockBroken"};
  static_assert(std::size(kNames) == std::variant_size_v<ResourceEvent>);
  return kNames[event.index()];
}

bj::object owner_to_json(const Owner& owner) {
  bj::object o;
  switch (owner.kind) {
    case Owner::Kind::Agent:
      o.emplace("kind", "agent");
      o.emplace("id", owner.text);
      break;
    case Owner::Kind::User:
      o.emplace("kind", "user");
      o.emplace("id", owner.text);
      break;
    case Owner::Kind::System:
      o.emplace("kind", "system");
      o.emplace("reason", owner.text);
      break;
  }
  return o;
}

bj::object event_to_json(const ResourceEvent& event) {
  const std::int64_t at = unix_ms_now();
  bj::object o;
  o.emplace("kind", kind_of(event));
  std::visit(
      Overloaded{
          [&](const Acquired& e) {
            o.emplace("lease_id", e.lease_id);
            o.emplace("path", e.path);
            o.emplace("owner", owner_to_json(e.owner));
            o.emplace("mode", e.mode.code());
          },
          [&](const UseStarted& e) { o.emplace("lease_id", e.lease_id); },
          [&](const UseEnded& e) {
            o.emplace("lease_id", e.lease_id);
            o.emplace("duration_ms", e.duration_ms);
          },
          [&](const Renewed& e) { o.emplace("lease_id", e.lease_id); },
          [&](const Released& e) { o.emplace("lease_id", e.lease_id); },
          [&](const Expired& e) { o.emplace("lease_id", e.lease_id); },
          [&](const Revoked& e) {
            o.emplace("lease_id", e.lease_id);
            o.emplace("path", e.path);
            o.emplace("reason", e.reason);
          },
          [&](const OwnerDeathGraceStarted& e) {
            o.emplace("owner", owner_to_json(e.owner));
            o.emplace("affected_lease_count", e.affected_lease_count);
          },
          [&](const OwnerDeathSwept& e) {
            o.emplace("owner", owner_to_json(e.owner));
            o.emplace("swept_lease_count", e.swept_lease_count);
          },
          [&](const CapacityRejected& e) {
            o.emplace("path", e.path);
            o.emplace("owner", owner_to_json(e.owner));
            o.emplace("scope", e.scope);
            o.emplace("current", e.current);
            o.emplace("max", e.max);
          },
          [&](const Conflict& e) {
            o.emplace("path", e.path);
            o.emplace("owner", owner_to_json(e.owner));
            o.emplace("requested", e.requested.code());
            o.emplace("holder_count", e.holder_count);
          },
          [&](const WaiterEnqueued& e) {
            o.emplace("path", e.path);
            o.emplace("owner", owner_to_json(e.owner));
            o.emplace("requested", e.requested.code());
          },
          [&](const DeadlockBroken& e) {
            o.emplace("victim", e.victim);
            bj::array paths;
            for (const auto& p : e.cycle_paths) paths.emplace_back(p);
            o.emplace("cycle_paths", std::move(paths));
          },
      },
      event);
  o.emplace("at_unix_ms", at);
  return o;
}

boost::asio::awaitable<void> forward_to_ui(EventReceiver rx, runtime::CancellationToken token,
                                           ws::WsManager& hub) {
  const auto log = logging::get("resources::events");
  for (;;) {
    auto next = runtime::run_until_cancelled(token, rx.receive());
    auto got = co_await std::move(next);
    if (!got) co_return;  // the account's token fired
    if (!*got) {
      const runtime::RecvError err = got->error();
      if (err.kind == runtime::RecvError::Kind::lagged) {
        // Losing a few events is no reason to stop telling the UI about the rest.
        log->warn("resource→WS bridge lagged; events lost={}", err.lagged);
        continue;
      }
      co_return;  // the stream closed with the manager
    }
    hub.broadcast("global", ws::WsMessage::of("ResourceEvent", event_to_json(**got)));
  }
}

}  // namespace nolva::resources::events
