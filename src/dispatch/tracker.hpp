#pragma once

// The one writer of the dispatch event log. Every lifecycle step of a dispatch becomes one
// dispatch_events row and, at the same moment, a "DispatchLifecycle" message on the UI
// hub's "global" channel.
//
// Recording is a side channel: nothing it does fails its caller (a failed write is logged
// and the event still broadcast). Each call is one blocking INSERT: run it on the
// blocking pool. Thread-safety: stateless; copies share the pool and the hub.

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "dispatch/types.hpp"

namespace nolva::ws {
class WsManager;
}

namespace nolva::dispatch {

class DispatchTracker {
 public:
  // `hub` may be null (nothing is broadcast).
  DispatchTracker(db::DbPool queue, std::shared_ptr<ws::WsManager> hub)
      : queue_(std::move(queue)), hub_(std::move(hub)) {}

  void record(const DispatchTask& task, std::string_view state,
              std::optional<std::string> agent_id = std::nullopt,
              std::optional<boost::json::value> detail = std::nullopt) const;

  void created(const DispatchTask& task) const;
  void routed(const DispatchTask& task, RouteStatus status,
              const std::vector<std::string>& matched) const;
  void claimed(const DispatchTask& task, const std::string& agent_id, int64_t lease_until,
               int64_t attempt) const;
  void done(const DispatchTask& task, const std::string& agent_id, std::string_view summary,
            int64_t elapsed_ms) const;
  void failed(const DispatchTask& task, const std::string& agent_id, std::string_view error,
              int64_t elapsed_ms) const;
  void forked(const DispatchTask& task, const std::vector<std::string>& children,
              std::string_view strategy) const;
  void rejected(const DispatchTask& task, std::string_view gate, std::string_view reason) const;
  void cancelled(const DispatchTask& task, const std::string& agent_id,
                 std::string_view reason) const;
  void delivered_to_inbox(const DispatchTask& task, std::string_view gate, std::string_view reason,
                          std::optional<std::string> inbox_id = std::nullopt) const;

 private:
  db::DbPool queue_;
  std::shared_ptr<ws::WsManager> hub_;
};

// The event state `routed` records for a status.
std::string_view routed_state(RouteStatus s);
// The first `max_chars` characters, "…" appended when cut.
std::string truncate(std::string_view text, std::size_t max_chars);

}  // namespace nolva::dispatch
