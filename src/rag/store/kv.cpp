#include "rag/store/kv.hpp"

#include <boost/json/parse.hpp>

#include "rag/store/sql_steps.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::rag::store {
namespace {

std::optional<boost::json::value> parse_value(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

std::optional<boost::json::value> KvStorage::get_by_id(const std::string& id) const {
  return with_rag_errors([&]() -> std::optional<boost::json::value> {
    auto conn = pool_.get();
    auto text = conn->query_scalar<std::optional<std::string>>(
        "SELECT value FROM rag_kv WHERE namespace = ?1 AND key = ?2 LIMIT 1", ns_, id);
    if (!text || !*text) return std::nullopt;
    return parse_value(**text);
  });
}

std::vector<boost::json::value> KvStorage::get_by_ids(const std::vector<std::string>& ids) const {
  std::vector<boost::json::value> out;
  if (ids.empty()) return out;
  with_rag_errors([&] {
    auto conn = pool_.get();
    select_in(*conn, "SELECT value FROM rag_kv WHERE namespace = ? AND key IN ", ns_,
              std::span<const std::string>(ids), [&](db::Statement& st) {
                if (auto v = parse_value(st.column_text(0))) out.push_back(std::move(*v));
              });
  });
  return out;
}

std::set<std::string> KvStorage::filter_keys(std::set<std::string> keys) const {
  if (keys.empty()) return keys;
  std::vector<std::string> list(keys.begin(), keys.end());
  with_rag_errors([&] {
    auto conn = pool_.get();
    select_in(*conn, "SELECT key FROM rag_kv WHERE namespace = ? AND key IN ", ns_,
              std::span<const std::string>(list),
              [&](db::Statement& st) { keys.erase(st.column_text(0)); });
  });
  return keys;
}

void KvStorage::upsert(
    const std::vector<std::pair<std::string, boost::json::value>>& records) const {
  const int64_t now = util::now_ms();
  with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    auto st = conn->prepare(
        "INSERT INTO rag_kv (namespace, key, value, status, created_at, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)\n"
        "ON CONFLICT(namespace, key) DO UPDATE SET\n"
        "value = excluded.value,\n"
        "status = excluded.status,\n"
        "updated_at = excluded.updated_at");
    for (const auto& [key, value] : records) {
      std::optional<std::string> status;
      if (const auto* obj = value.if_object()) {
        if (const auto* s = obj->if_contains("status"); s && s->is_string()) {
          status = std::string(s->get_string());
        }
      }
      st.bind_all(ns_, key, util::json::dump(value), status, now);
      st.run();
      st.reset();
    }
    tx.commit();
  });
}

void KvStorage::remove(const std::vector<std::string>& ids) const {
  if (ids.empty()) return;
  with_rag_errors([&] {
    delete_each(pool_, "DELETE FROM rag_kv WHERE namespace = ?1 AND key = ?2", ns_, ids);
  });
}

std::size_t KvStorage::count() const {
  return with_rag_errors(
      [&] { return count_in(pool_, "SELECT COUNT(*) FROM rag_kv WHERE namespace = ?1", ns_); });
}

std::vector<std::string> KvStorage::keys() const {
  return with_rag_errors([&] {
    std::vector<std::string> out;
    auto conn = pool_.get();
    auto st = conn->prepare("SELECT key FROM rag_kv WHERE namespace = ?1");
    st.bind(1, ns_);
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  });
}

void KvStorage::clear() const {
  with_rag_errors([&] {
    auto conn = pool_.get();
    conn->execute("DELETE FROM rag_kv WHERE namespace = ?1", ns_);
  });
}

bool KvStorage::transition_if_status(const std::string& key, const std::string& from,
                                     const std::string& to) const {
  const int64_t now = util::now_ms();
  return with_rag_errors([&] {
    auto conn = pool_.get();
    db::Transaction tx(*conn);
    bool changed = db::guarded_update(*conn,
                                      "UPDATE rag_kv\n"
                                      "SET status = ?4,\n"
                                      "updated_at = ?5,\n"
                                      "value = json_set(value, '$.status', ?4)\n"
                                      "WHERE namespace = ?1 AND key = ?2 AND status = ?3",
                                      ns_, key, from, to, now);
    tx.commit();
    return changed;
  });
}

}  // namespace nolva::rag::store
