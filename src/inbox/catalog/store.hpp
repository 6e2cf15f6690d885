#pragma once

// The event catalog of one account: lookups served from an entry cache, lists and
// searches, and every write of the table (system and agent registrations, patches,
// renderer changes, deletion).
//
// Thread-safety: shared by every service of the account. The cache lock is held only for
// the map operation itself, never across a database call. Writes bump a generation
// counter before they invalidate, and a lookup inserts its row only when no write began
// since it started reading, so a copy older than a write never lands in the cache.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/pool.hpp"
#include "error/error.hpp"
#include "inbox/catalog/bindings.hpp"
#include "inbox/catalog/entry.hpp"

namespace nolva::inbox::catalog {

// A refused catalog operation (validation, ownership, missing row), with its kind.
class CatalogError : public Error {
 public:
  CatalogError(ErrorKind kind, const std::string& message) : Error(kind, message) {}
};

struct UpsertResult {
  bool updated = false;  // false: a row was inserted
  uint32_t version = 1;
};

struct SearchQuery {
  std::vector<std::string> terms;
  bool match_any = false;
  std::optional<std::string> kind;
  std::optional<std::string> category;
  std::optional<std::string> parent;
  std::optional<std::string> owner_agent;
  std::size_t limit = 20;
};

enum class RiskAck : uint8_t {
  IdentityChangeBreaksOldEntities,
  SchemaTightenedMayRejectEmits,
  SchemaFieldRemoved,
  KindChangeBreaksSinkBindings,
};
std::string_view risk_name(RiskAck r);
std::optional<RiskAck> parse_risk(std::string_view name);

struct CatalogWarning {
  RiskAck kind;
  std::string message;
  std::optional<std::string> hint;
};
boost::json::object to_json(const CatalogWarning& w);

// The partial change of a patch; absent fields keep the stored value.
struct CatalogPatch {
  std::optional<std::string> display_name, description, category, parent, hint_skill_md, kind;
  std::optional<bool> auto_inbox;
  std::optional<boost::json::value> schema_json;
  std::optional<std::vector<std::string>> identity_fields;
  std::optional<std::vector<MediaField>> media_fields;
  std::optional<std::string> default_renderer;
  std::optional<boost::json::value> list_widget, detail_widget, card_widget, inbox_widget;
};
std::expected<CatalogPatch, std::string> patch_from_json(const boost::json::value& v);
// Sets every field the patch gives on `entry` (the event type is not a patch field).
void apply_patch(NewCatalogEntry& entry, const CatalogPatch& patch);

struct PatchOutcome {
  std::vector<std::string> changed_fields;
  std::vector<CatalogWarning> warnings;
  uint32_t version_before = 0;
  uint32_t version_after = 0;
  bool persisted = false;
};

struct PatchRequest {
  std::string owner;
  std::string event_type;
  CatalogPatch patch;
  uint32_t base_version = 0;
  bool force = false;
  bool dry_run = false;
  std::vector<RiskAck> acknowledged_risks;
};

std::vector<CatalogWarning> derive_warnings(const EventCatalogEntry& stored, const NewCatalogEntry& merged);
std::vector<std::string> diff_changed_fields(const EventCatalogEntry& stored, const NewCatalogEntry& merged);
// The display name an agent registration stores: quotes and repeated words gone, a name
// made from the event type when nothing is left, at most 40 characters.
std::string clean_display_name(std::string_view name, std::string_view event_type);

// Every operation blocks on the database (call it off the io threads) and throws
// CatalogError for a refusal and db::DbError for a database failure.
class EventCatalog {
 public:
  explicit EventCatalog(db::DbPool pool) : pool_(std::move(pool)) {}

  void invalidate(const std::string& event_type);
  std::optional<EventCatalogEntry> lookup(const std::string& event_type) const;
  // Ordered by event type; with an owner only that agent's rows.
  std::vector<EventCatalogEntry> list(const std::optional<std::string>& owner = std::nullopt) const;
  std::vector<EventCatalogEntry> search(const SearchQuery& query) const;

  // Without a caller: a system write. The ownership read and the write share one
  // immediate transaction.
  UpsertResult upsert(const std::optional<std::string>& caller, NewCatalogEntry entry, int64_t now_ms);
  UpsertResult register_agent(const std::string& owner, NewCatalogEntry entry, int64_t now_ms);
  PatchOutcome patch_agent(PatchRequest request, int64_t now_ms);
  void update_renderer(const std::string& event_type, const std::string& renderer,
                       const std::optional<std::string>& caller, int64_t now_ms);
  // Whether a row was deleted. An agent caller may delete only its own rows; the owner
  // read and the delete share one immediate transaction.
  bool remove(const std::string& event_type, const std::optional<std::string>& caller);

  // Sink bindings. Writes read, change and write the column in one immediate transaction
  // and change nothing else of the row. A stored column that does not decode makes a
  // write refuse (kind Database) rather than replace every stored binding.
  // (bindings after the write, whether one was replaced)
  std::pair<std::size_t, bool> upsert_binding(const std::string& event_type, UpsertSinkBinding binding,
                                              const std::string& actor, int64_t now_ms);
  // (bindings after the call, whether any was removed); an unknown type is (0, false).
  std::pair<std::size_t, bool> remove_binding(const std::string& event_type, const std::string& sink_id,
                                              const std::string& actor);
  // Whether the binding was found and written.
  bool record_delivery_outcome(const std::string& event_type, const std::string& sink_id,
                               DeliveryOutcomeRecord outcome, const std::string& actor, int64_t now_ms);
  std::vector<SinkBinding> list_sink_bindings(const std::string& event_type) const;
  std::vector<BindingsForEvent> list_all_bindings() const;

  const db::DbPool& pool() const { return pool_; }
  // How many lookups reached the database (tests, benchmarks).
  uint64_t database_lookups() const { return db_lookups_.load(); }

 private:
  void written(const std::string& event_type);

  db::DbPool pool_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, EventCatalogEntry> cache_;
  std::atomic<uint64_t> generation_{0};
  mutable std::atomic<uint64_t> db_lookups_{0};
};

}  // namespace nolva::inbox::catalog
