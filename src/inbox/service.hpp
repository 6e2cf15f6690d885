#pragma once

// The front door of the inbox: every new card goes through deliver(), which decides who the
// card comes from, takes the renderer and version from the event catalog, stores it with
// de-duplication, tells the delivery observers and pushes a live message to the UI. The
// lifecycle operations wrap the store's guarded updates and push the changed state.
//
// Thread-safety: any thread may call any operation; the service holds no lock. Calls block
// on the database (run them off the io threads).

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "inbox/catalog/store.hpp"
#include "inbox/store.hpp"

namespace nolva::ws {
class WsManager;
class WsMessage;
}  // namespace nolva::ws

namespace nolva::inbox::service {

struct SourceAgent {
  std::string agent_id;
};
struct SourceSystem {
  std::string label;
};
struct SourceUser {};
// Who delivers: it alone sets the card's source_agent.
using DeliverySource = std::variant<SourceAgent, SourceSystem, SourceUser>;
std::string source_agent_of(const DeliverySource& source);

struct InboxDelivery {
  std::string event_type;
  std::string title;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> summary;
  std::optional<std::string> renderer_hint;
  DeliverySource source = SourceUser{};
  boost::json::value payload;
  uint8_t priority = 0;
};

// Reads a delivery request object: `payload` required or optional (null when absent),
// "missing field `x`" / "invalid type …" on bad input. The source is left as User.
std::expected<InboxDelivery, std::string> delivery_from_json(const boost::json::value& v,
                                                             bool payload_required);

struct DeliveryReceipt {
  std::string id;
  std::optional<uint32_t> catalog_version;
  bool is_new = false;
};

struct DeliveryNotice {
  const std::string& event_type;
  const boost::json::value& payload;
  const std::string& inbox_id;
  int64_t now_ms;
  bool is_new;
};

class InboxDeliveryObserver {
 public:
  virtual ~InboxDeliveryObserver() = default;
  virtual void on_delivered(const DeliveryNotice& notice) = 0;
};

class InboxService {
 public:
  InboxService(std::shared_ptr<catalog::EventCatalog> catalog, std::shared_ptr<store::InboxStore> store,
               std::shared_ptr<ws::WsManager> ws = nullptr);

  // A copy with `observer` appended to a fresh list.
  InboxService with_observer(std::shared_ptr<InboxDeliveryObserver> observer) const;

  // Store errors are thrown (db::DbError); then no observer runs and no message is sent.
  DeliveryReceipt deliver(InboxDelivery delivery, int64_t now_ms) const;
  bool mark_read(const std::string& id, int64_t now_ms) const;
  bool mark_acted(const std::string& id, const std::string& acted_by, int64_t now_ms) const;
  bool archive(const std::string& id, int64_t now_ms) const;

  // Sends on "global" when a hub is set; else discards.
  void broadcast(ws::WsMessage message) const;
  void notify_catalog_changed(const std::string& event_type, std::optional<uint32_t> version,
                              bool deleted) const;

  const std::shared_ptr<catalog::EventCatalog>& catalog() const { return catalog_; }
  const std::shared_ptr<store::InboxStore>& store() const { return store_; }

 private:
  void broadcast_updated(const std::string& id) const;

  std::shared_ptr<catalog::EventCatalog> catalog_;
  std::shared_ptr<store::InboxStore> store_;
  std::shared_ptr<const std::vector<std::shared_ptr<InboxDeliveryObserver>>> observers_;
  std::shared_ptr<ws::WsManager> ws_;
};

// The UI messages of the inbox ("InboxItemAdded", "InboxItemUpdated",
// "InboxCatalogChanged"); optional fields are written as null.
boost::json::object item_updated_payload(const store::InboxItem& item);
boost::json::object catalog_changed_payload(const std::string& event_type, std::optional<uint32_t> version,
                                            bool deleted);

}  // namespace nolva::inbox::service
