#pragma once

// The inbox table of one account: cards that agents, the event sink and the user deliver,
// with de-duplication (an identical payload of the same event type inside a sliding
// window folds into the existing card), listing, counts and guarded state changes.
//
// Thread-safety: the store is shared by every thread of the account; each call takes its
// own pooled connection and blocks on it (call it off the io threads).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"

namespace nolva::inbox::store {

inline constexpr int64_t kDefaultDedupeWindowMs = 60'000;
inline constexpr std::size_t kMaxListLimit = 500;
inline constexpr std::size_t kDefaultListLimit = 100;

struct InboxItem {
  std::string id;
  std::string event_type;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> source_agent;
  std::string title;
  std::optional<std::string> summary;
  boost::json::value payload_json;
  std::optional<std::string> renderer_hint;
  std::optional<uint32_t> catalog_version;
  std::string state;
  uint8_t priority = 0;
  std::optional<std::string> dedupe_key;
  std::optional<int64_t> dedupe_until;
  int64_t created_at = 0;
  std::optional<int64_t> read_at;
  std::optional<int64_t> acted_at;
  std::optional<std::string> acted_by;
  std::optional<int64_t> archived_at;
};

// The item's JSON object: snake_case keys in field order, absent optionals left out,
// `payload_json` as the JSON value itself.
boost::json::object to_json(const InboxItem& item);

struct NewInboxItem {
  std::string event_type;
  std::string title;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> source_agent;
  std::optional<std::string> summary;
  std::optional<std::string> renderer_hint;
  boost::json::value payload;
  std::optional<uint32_t> catalog_version;
  uint8_t priority = 0;
};

struct ListFilter {
  std::optional<std::string> event_type;
  std::optional<std::string> trace_id;
  std::optional<std::vector<std::string>> states;
  std::optional<int64_t> before;
  std::optional<std::size_t> limit;
};

struct DedupeOutcome {
  enum class Kind { Inserted, Deduped } kind;
  std::string id;
};

// Key order-independent JSON text: object keys sorted byte-wise, no whitespace, scalars
// as the writer prints them (1 and 1.0 differ).
std::string canonical_json(const boost::json::value& v);
// "<event_type>:" + SHA-256 hex of the canonical payload.
std::string dedupe_key(std::string_view event_type, const boost::json::value& payload);

// Every operation throws db::DbError on a database failure.
class InboxStore {
 public:
  explicit InboxStore(db::DbPool pool) : pool_(std::move(pool)) {}

  // The window lookup and the insert or update run in one immediate transaction, so two
  // identical deliveries at once cannot both insert.
  DedupeOutcome deliver_or_dedupe(NewInboxItem item, int64_t now_ms,
                                  std::optional<int64_t> window_ms = std::nullopt) const;
  std::vector<InboxItem> list(const ListFilter& filter) const;
  std::optional<InboxItem> get(const std::string& id) const;
  uint32_t unread_count() const;
  bool mark_read(const std::string& id, int64_t now_ms) const;
  bool mark_acted(const std::string& id, const std::string& acted_by, int64_t now_ms) const;
  bool archive(const std::string& id, int64_t now_ms) const;

  const db::DbPool& pool() const { return pool_; }

 private:
  db::DbPool pool_;
};

}  // namespace nolva::inbox::store

namespace nolva::inbox::cleanup {
// Deletes archived rows older than 7 days and acted rows older than 30 days (by their
// archived_at / acted_at); returns how many rows went.
uint64_t cleanup_old_inbox(db::Connection& conn, int64_t now_ms);
}  // namespace nolva::inbox::cleanup
