#pragma once

// Namespaced key-value storage of the knowledge base's JSON records (table
// rag_kv of the account's rag database).
//
// Synchronous: every call takes its own pooled connection and may block, so
// callers on the async runtime run it on the blocking pool. Holds no state but
// its namespace and pool handle; safe to share between threads.

#include <boost/json/value.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace nolva::rag::store {

class KvStorage {
 public:
  KvStorage(db::DbPool pool, std::string ns) : pool_(std::move(pool)), ns_(std::move(ns)) {}

  const std::string& name_space() const { return ns_; }

  // Nothing when the key is missing or its text does not parse.
  std::optional<boost::json::value> get_by_id(const std::string& id) const;
  // The stored values among `ids`, in table order; missing keys and text that
  // does not parse are left out. Long lists run in batches.
  std::vector<boost::json::value> get_by_ids(const std::vector<std::string>& ids) const;
  // The keys of `keys` not stored yet.
  std::set<std::string> filter_keys(std::set<std::string> keys) const;
  // All or nothing, in one IMMEDIATE transaction; a later equal key wins. The
  // status column follows the value's top-level string "status" (NULL otherwise).
  void upsert(const std::vector<std::pair<std::string, boost::json::value>>& records) const;
  void remove(const std::vector<std::string>& ids) const;
  std::size_t count() const;
  bool is_empty() const { return count() == 0; }
  std::vector<std::string> keys() const;
  void clear() const;
  // Compare-and-set of the status column and the value's "status" member
  // together; true when this call changed the row.
  bool transition_if_status(const std::string& key, const std::string& from,
                            const std::string& to) const;

 private:
  db::DbPool pool_;
  std::string ns_;
};

}  // namespace nolva::rag::store
