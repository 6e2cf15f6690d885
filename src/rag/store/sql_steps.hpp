#pragma once

// SQL steps the stores share. IN lists of bound parameters are cut into batches: SQLite refuses statements with
// more than its bound-parameter limit, so a long id list becomes several
// statements of at most kInBatch ids each.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace nolva::rag::store {

inline constexpr std::size_t kInBatch = 500;

// "?,?,?" for n parameters.
inline std::string placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

// Calls fn(batch) for consecutive slices of `items`, each at most kInBatch long.
template <class T, class Fn>
void for_each_batch(std::span<const T> items, Fn&& fn) {
  for (std::size_t at = 0; at < items.size(); at += kInBatch) {
    fn(items.subspan(at, std::min(kInBatch, items.size() - at)));
  }
}

// Runs `head` + "(?,?,…)" over `ids` batch by batch, with the namespace bound
// first and the ids after it, calling row(statement) for every row.
template <class Row>
void select_in(db::Connection& conn, std::string_view head, const std::string& ns,
               std::span<const std::string> ids, Row&& row) {
  for_each_batch(ids, [&](std::span<const std::string> batch) {
    std::string sql(head);
    sql += '(';
    sql += placeholders(batch.size());
    sql += ')';
    auto st = conn.prepare(sql);
    st.bind(1, ns);
    for (std::size_t i = 0; i < batch.size(); ++i) st.bind(static_cast<int>(i + 2), batch[i]);
    while (st.step()) row(st);
  });
}

// Runs `sql` (?1 the namespace, ?2 one id) for every id in one IMMEDIATE
// transaction: all or nothing.
inline void delete_each(const db::DbPool& pool, std::string_view sql, const std::string& ns,
                        std::span<const std::string> ids) {
  auto conn = pool.get();
  db::Transaction tx(*conn);
  auto st = conn->prepare(sql);
  for (const auto& id : ids) {
    st.bind_all(ns, id);
    st.run();
    st.reset();
  }
  tx.commit();
}

// The single integer of a COUNT(*) statement over ?1 = the namespace.
inline std::size_t count_in(const db::DbPool& pool, std::string_view sql, const std::string& ns) {
  auto conn = pool.get();
  return static_cast<std::size_t>(conn->query_scalar<int64_t>(sql, ns).value_or(0));
}

}  // namespace nolva::rag::store
