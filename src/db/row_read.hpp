#pragma once

// Strict column reads for the stores' row mappers: a required column holding
// NULL does not convert and fails the read with a DbError naming its index.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace nolva::db::rows {

inline void require(const Statement& st, int col) {
  if (st.is_null(col)) throw DbError(fmt::format("Invalid column type Null at index: {}", col));
}
inline std::string text(const Statement& st, int col) {
  require(st, col);
  return st.column_text(col);
}
inline int64_t integer(const Statement& st, int col) {
  require(st, col);
  return st.column_int64(col);
}

// Every row of `sql` with `args` bound, mapped by `map`; a mapping failure ends
// the read with its error.
template <class Map, class... A>
auto query_all(Connection& conn, std::string_view sql, Map map, const A&... args) {
  auto st = conn.prepare(sql);
  st.bind_all(args...);
  std::vector<decltype(map(st))> out;
  while (st.step()) out.push_back(map(st));
  return out;
}

// The first row of `sql`, mapped, or nothing.
template <class Map, class... A>
auto query_one(Connection& conn, std::string_view sql, Map map, const A&... args)
    -> std::optional<decltype(map(std::declval<Statement&>()))> {
  auto st = conn.prepare(sql);
  st.bind_all(args...);
  if (!st.step()) return std::nullopt;
  return map(st);
}

}  // namespace nolva::db::rows
