#include "inbox/service.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"
#include "ws/manager.hpp"
#include "ws/message.hpp"

namespace nolva::inbox::service {

namespace bj = boost::json;

namespace {

constexpr std::string_view kChannel = "global";
constexpr std::string_view kFallbackRenderer = "json-fallback";

template <class T>
bj::value or_null(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}


}  // namespace

std::string source_agent_of(const DeliverySource& source) {
  if (const auto* a = std::get_if<SourceAgent>(&source)) return a->agent_id;
  if (const auto* s = std::get_if<SourceSystem>(&source)) return "system:" + s->label;
  return "user";
}

std::expected<InboxDelivery, std::string> delivery_from_json(const bj::value& v, bool payload_required) {
  if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "a map"));
  const auto& o = v.get_object();
  InboxDelivery d;
  for (const char* key : {"event_type", "title"}) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->value().is_string())
      return std::unexpected(util::json::invalid_type(it->value(), "a string"));
    (std::string_view(key) == "title" ? d.title : d.event_type) = std::string(it->value().get_string());
  }
  if (auto it = o.find("payload"); it != o.end()) {
    d.payload = it->value();
  } else if (payload_required) {
    return std::unexpected(std::string("missing field `payload`"));
  }
  for (auto [key, member] : {std::pair{"summary", &d.summary}, std::pair{"renderer_hint", &d.renderer_hint},
                             std::pair{"dispatch_id", &d.dispatch_id}, std::pair{"trace_id", &d.trace_id}}) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_string())
      return std::unexpected(util::json::invalid_type(it->value(), "a string"));
    *member = std::string(it->value().get_string());
  }
  if (auto it = o.find("priority"); it != o.end() && !it->value().is_null()) {
    const auto& p = it->value();
    const bool integral = p.is_int64() || p.is_uint64();
    const bool in_range = (p.is_int64() && p.get_int64() >= 0 && p.get_int64() <= 255) ||
                          (p.is_uint64() && p.get_uint64() <= 255);
    if (!integral) return std::unexpected(util::json::invalid_type(p, "u8"));
    if (!in_range) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", util::json::dump(p)));
    d.priority = static_cast<uint8_t>(p.is_int64() ? p.get_int64() : p.get_uint64());
  }
  return d;
}

InboxService::InboxService(std::shared_ptr<catalog::EventCatalog> catalog, std::shared_ptr<store::InboxStore> store,
                           std::shared_ptr<ws::WsManager> ws)
    : catalog_(std::move(catalog)),
      store_(std::move(store)),
      observers_(std::make_shared<const std::vector<std::shared_ptr<InboxDeliveryObserver>>>()),
      ws_(std::move(ws)) {}

InboxService InboxService::with_observer(std::shared_ptr<InboxDeliveryObserver> observer) const {
  auto list = *observers_;
  list.push_back(std::move(observer));
  InboxService copy = *this;
  copy.observers_ = std::make_shared<const std::vector<std::shared_ptr<InboxDeliveryObserver>>>(std::move(list));
  return copy;
}

DeliveryReceipt InboxService::deliver(InboxDelivery d, int64_t now_ms) const {
  auto log = logging::get("inbox");
  std::optional<catalog::EventCatalogEntry> entry;
  try {
    entry = catalog_->lookup(d.event_type);
  } catch (const std::exception&) {
    // A failed lookup counts as a type the catalog does not know.
  }
  const std::optional<uint32_t> version = entry ? std::optional<uint32_t>(entry->version) : std::nullopt;
  std::string renderer = d.renderer_hint ? *d.renderer_hint
                         : entry        ? entry->default_renderer
                                        : std::string(kFallbackRenderer);
  const auto source_agent = source_agent_of(d.source);
  std::optional<bj::value> payload_copy;
  if (!observers_->empty()) payload_copy = d.payload;
  store::NewInboxItem item{d.event_type, d.title,          d.dispatch_id, d.trace_id, source_agent,
                           d.summary,    std::move(renderer), std::move(d.payload), version, d.priority};
  const auto outcome = store_->deliver_or_dedupe(std::move(item), now_ms);
  const bool is_new = outcome.kind == store::DedupeOutcome::Kind::Inserted;
  log->debug("inbox.deliver event_type={} dispatch_id={} trace_id={} inbox_id={} is_new={} catalog_version={}",
             d.event_type, d.dispatch_id.value_or(""), d.trace_id.value_or(""), outcome.id, is_new,
             version ? std::to_string(*version) : std::string("none"));
  for (const auto& observer : *observers_) {
    try {
      observer->on_delivered(DeliveryNotice{d.event_type, *payload_copy, outcome.id, now_ms, is_new});
    } catch (const std::exception& e) {
      log->warn("inbox observer panicked; continuing event_type={} inbox_id={} error={}", d.event_type,
                outcome.id, e.what());
    } catch (...) {
      log->warn("inbox observer panicked; continuing event_type={} inbox_id={} error=unknown", d.event_type,
                outcome.id);
    }
  }
  if (is_new) {
    bj::object p;
    p["id"] = outcome.id;
    p["eventType"] = d.event_type;
    p["sourceAgent"] = source_agent;
    p["title"] = d.title;
    p["priority"] = d.priority;
    p["catalogVersion"] = or_null(version);
    p["createdAt"] = now_ms;
    p["isNew"] = true;
    broadcast(ws::WsMessage::of("InboxItemAdded", std::move(p)));
  } else if (ws_) {
    try {
      if (auto row = store_->get(outcome.id))
        broadcast(ws::WsMessage::of("InboxItemUpdated", item_updated_payload(*row)));
    } catch (const std::exception&) {
      // Best effort: the card is stored; the UI catches up on its next read.
    }
  }
  return {outcome.id, version, is_new};
}

bool InboxService::mark_read(const std::string& id, int64_t now_ms) const {
  if (!store_->mark_read(id, now_ms)) return false;
  logging::get("inbox")->debug("inbox.mark_read inbox_id={}", id);
  broadcast_updated(id);
  return true;
}

bool InboxService::mark_acted(const std::string& id, const std::string& acted_by, int64_t now_ms) const {
  if (!store_->mark_acted(id, acted_by, now_ms)) return false;
  logging::get("inbox")->debug("inbox.mark_acted inbox_id={} actor={}", id, acted_by);
  broadcast_updated(id);
  return true;
}

bool InboxService::archive(const std::string& id, int64_t now_ms) const {
  if (!store_->archive(id, now_ms)) return false;
  logging::get("inbox")->debug("inbox.archive inbox_id={}", id);
  broadcast_updated(id);
  return true;
}

void InboxService::broadcast(ws::WsMessage message) const {
  if (ws_) ws_->broadcast(kChannel, std::move(message));
}

void InboxService::notify_catalog_changed(const std::string& event_type, std::optional<uint32_t> version,
                                          bool deleted) const {
  broadcast(ws::WsMessage::of("InboxCatalogChanged", catalog_changed_payload(event_type, version, deleted)));
}

void InboxService::broadcast_updated(const std::string& id) const {
  if (!ws_) return;
  auto log = logging::get("inbox");
  try {
    auto row = store_->get(id);
    if (!row) {
      log->warn("inbox row missing immediately after lifecycle update inbox_id={}", id);
      return;
    }
    broadcast(ws::WsMessage::of("InboxItemUpdated", item_updated_payload(*row)));
  } catch (const std::exception& e) {
    log->warn("failed to fetch row for InboxItemUpdated broadcast inbox_id={} error={}", id, e.what());
  }
}

bj::object item_updated_payload(const store::InboxItem& item) {
  bj::object p;
  p["id"] = item.id;
  p["state"] = item.state;
  p["readAt"] = or_null(item.read_at);
  p["actedAt"] = or_null(item.acted_at);
  p["actedBy"] = or_null(item.acted_by);
  p["archivedAt"] = or_null(item.archived_at);
  return p;
}

bj::object catalog_changed_payload(const std::string& event_type, std::optional<uint32_t> version, bool deleted) {
  bj::object p;
  p["eventType"] = event_type;
  p["version"] = or_null(version);
  p["deleted"] = deleted;
  return p;
}

}  // namespace nolva::inbox::service
