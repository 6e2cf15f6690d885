#pragma once

// Shared by the two halves of the conversation store.

#include <algorithm>
#include <vector>

#include "db/conversations.hpp"
#include "error/app_error.hpp"
#include "util/time.hpp"

namespace nolva::db::conversations::detail {

// "Now" for a row: the wall clock in ms, never before the epoch.
inline int64_t now() { return std::max<int64_t>(util::now_ms(), 0); }

// Runs `f`, turning SQLite and pool failures into the store's database error.
template <class F>
auto db_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const DbError& e) {
    throw AppError::database(e.what());
  }
}

// Runs `f`, folding any failure into `fallback`. Only for display values that have a
// harmless default (a badge count, a preview); a lookup whose absence means "no such
// record" goes through db_call, so a failing database is never taken for a missing row.
template <class T, class F>
T or_default(T fallback, F&& f) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

// Steps through `st`, keeping the rows `map` can read and stopping quietly at
// a stepping error.
template <class Map>
auto read_rows(Statement& st, Map&& map) {
  using Rec = typename decltype(map(st))::value_type;
  std::vector<Rec> out;
  for (;;) {
    try {
      if (!st.step()) break;
    } catch (const DbError&) {
      break;
    }
    if (auto r = map(st)) out.push_back(std::move(*r));
  }
  return out;
}

inline std::vector<MessageRecord> read_messages(Statement& st) {
  return read_rows(st, map_message_row);
}
inline std::vector<ConversationRecord> read_conversations(Statement& st) {
  return read_rows(st, map_conversation_row);
}

}  // namespace nolva::db::conversations::detail
