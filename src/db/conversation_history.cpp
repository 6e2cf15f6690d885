// History windows, counters, compaction and maintenance of the conversation store.
#include <fmt/format.h>

#include <algorithm>

#include "log/logging.hpp"
#include "db/conversations.hpp"
#include "db/conversations_internal.hpp"

namespace nolva::db::conversations {

using detail::db_call;
using detail::now;

namespace {

constexpr int64_t kDayMs = 86'400'000;

// Lists raise only when the statement cannot be prepared or bound; stepping
// errors end the list quietly.
template <class... A>
std::vector<MessageRecord> message_list(const DbPool& pool, const std::string& sql,
                                        const A&... args) {
  return db_call([&] {
    auto c = pool.get();
    auto st = c->prepare_cached(sql);
    st.bind_all(args...);
    return detail::read_messages(st);
  });
}

template <class... A>
int64_t scalar(const DbPool& pool, std::string_view sql, const A&... args) {
  return db_call([&] { return pool.get()->query_scalar<int64_t>(sql, args...).value_or(0); });
}

// SQLite's LIMIT is signed; an unsigned count past its range means "all".
int64_t sql_limit(uint64_t limit) {
  return limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit);
}

// Escapes LIKE's wildcards so that caller text matches only itself.
std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

}  // namespace

std::vector<MessageRecord> load_active_messages(const DbPool& pool,
                                                std::string_view conversation_id) {
  return message_list(pool,
                      fmt::format("SELECT {} FROM conversation_messages WHERE conversation_id = ?1 "
                                  "AND is_compacted = 0 ORDER BY seq ASC",
                                  kMessageColumns),
                      conversation_id);
}

std::vector<MessageRecord> load_active_messages_window(const DbPool& pool,
                                                       std::string_view conversation_id,
                                                       std::optional<int64_t> before_seq,
                                                       uint64_t limit) {
  // Walks the active-row index backwards from the newest row (or from
  // before_seq), so the cost follows `limit`, not the history's length; the
  // rows are put back in ascending order here rather than by a sort in SQLite.
  // Two statements rather than "(?2 IS NULL OR seq < ?2)", which would keep
  // SQLite from seeking to before_seq.
  const auto sql = [&](std::string_view below) {
    return fmt::format(
        "SELECT {} FROM conversation_messages WHERE conversation_id = ?1 AND is_compacted = 0{} "
        "ORDER BY seq DESC LIMIT ?2",
        kMessageColumns, below);
  };
  auto rows = before_seq ? message_list(pool, sql(" AND seq < ?3"), conversation_id,
                                        sql_limit(limit), *before_seq)
                         : message_list(pool, sql(""), conversation_id, sql_limit(limit));
  std::reverse(rows.begin(), rows.end());
  return rows;
}

bool has_messages_before(const DbPool& pool, std::string_view conversation_id, int64_t seq) {
  return scalar(pool,
                "SELECT EXISTS (SELECT 1 FROM conversation_messages WHERE conversation_id = ?1 "
                "AND is_compacted = 0 AND seq < ?2)",
                conversation_id, seq) != 0;
}

std::vector<MessageRecord> load_messages_in_range(const DbPool& pool,
                                                  std::string_view conversation_id,
                                                  int64_t from_seq, int64_t to_seq) {
  return message_list(pool,
                      fmt::format("SELECT {} FROM conversation_messages WHERE conversation_id = ?1 "
                                  "AND kind = 'message' AND seq >= ?2 AND seq <= ?3 "
                                  "ORDER BY seq ASC",
                                  kMessageColumns),
                      conversation_id, from_seq, to_seq);
}

std::vector<MessageRecord> load_recent_messages_for_slot(const DbPool& pool,
                                                         std::string_view conversation_id,
                                                         uint64_t limit) {
  auto rows = message_list(pool,
                           fmt::format("SELECT {} FROM conversation_messages "
                                       "WHERE conversation_id = ?1 AND kind = 'message' "
                                       "ORDER BY seq DESC LIMIT ?2",
                                       kMessageColumns),
                           conversation_id, sql_limit(limit));
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// One aggregate over the uncompacted messages after `after_seq`; `aggregate`
// is one of the fixed expressions below, never caller text.
static int64_t over_uncompacted(const DbPool& pool, std::string_view aggregate,
                                std::string_view conversation_id, int64_t after_seq) {
  return scalar(pool,
                fmt::format("SELECT {} FROM conversation_messages WHERE conversation_id = ?1 "
                            "AND kind = 'message' AND is_compacted = 0 AND seq > ?2",
                            aggregate),
                conversation_id, after_seq);
}

int64_t sum_uncompacted_tokens(const DbPool& pool, std::string_view conversation_id,
                               int64_t after_seq) {
  return over_uncompacted(pool, "COALESCE(SUM(token_count), 0)", conversation_id, after_seq);
}

int64_t count_uncompacted_messages(const DbPool& pool, std::string_view conversation_id,
                                   int64_t after_seq) {
  return over_uncompacted(pool, "COUNT(*)", conversation_id, after_seq);
}

int64_t estimate_uncompacted_tokens(const DbPool& pool, std::string_view conversation_id,
                                    int64_t after_seq) {
  // LENGTH of a BLOB counts bytes; integer division per row drops remainders.
  return over_uncompacted(pool, "COALESCE(SUM(LENGTH(CAST(COALESCE(content, '') AS BLOB)) / 3), 0)",
                          conversation_id, after_seq);
}

int64_t count_active_conversations_since(const DbPool& pool, std::string_view identity_id,
                                         int64_t since_ms) {
  return scalar(pool,
                "SELECT COUNT(DISTINCT m.conversation_id) FROM conversation_messages m "
                "JOIN conversations c ON c.conversation_id = m.conversation_id "
                "WHERE c.identity_id = ?1 AND m.kind = 'message' AND m.created_at > ?2",
                identity_id, since_ms);
}

std::vector<ConversationRecord> list_active_for_compaction(const DbPool& pool, int64_t limit) {
  return db_call([&] {
    auto c = pool.get();
    auto st = c->prepare_cached(fmt::format(
        "SELECT {} FROM conversations WHERE status = 'active' ORDER BY updated_at DESC LIMIT ?1",
        kConversationColumns));
    st.bind_all(limit);
    return detail::read_conversations(st);
  });
}

int64_t write_compaction_result(const DbPool& pool, std::string_view conversation_id,
                                int64_t from_seq, int64_t to_seq, std::string_view summary) {
  const int64_t t = now();
  return db_call([&] {
    auto c = pool.get();
    // One transaction whose first statement is a write: it cannot interleave
    // with an append, and the counter, summary and marks land together.
    Transaction tx(*c);
    const auto seq = c->query_scalar<int64_t>(
        "UPDATE conversations SET last_seq = last_seq + 1, last_compacted_seq = ?2, "
        "updated_at = ?3 WHERE conversation_id = ?1 RETURNING last_seq",
        conversation_id, to_seq, t);
    if (!seq) throw DbError("Query returned no rows");
    c->execute(
        "INSERT INTO conversation_messages (conversation_id, seq, kind, content, "
        "summary_from_seq, summary_to_seq, is_read, token_count, is_compacted, created_at) "
        "VALUES (?1, ?2, 'summary', ?3, ?4, ?5, 1, 0, 0, ?6)",
        conversation_id, *seq, summary, from_seq, to_seq, t);
    c->execute(
        "UPDATE conversation_messages SET is_compacted = 1 WHERE conversation_id = ?1 "
        "AND kind = 'message' AND seq >= ?2 AND seq <= ?3",
        conversation_id, from_seq, to_seq);
    tx.commit();
    return *seq;
  });
}

// now − days × 1 day, saturating instead of overflowing for absurd day counts.
static int64_t cutoff_for(int64_t days) {
  int64_t span = 0;
  int64_t cutoff = 0;
  if (__builtin_mul_overflow(days, kDayMs, &span)) return days > 0 ? INT64_MIN : INT64_MAX;
  if (__builtin_sub_overflow(now(), span, &cutoff)) return span > 0 ? INT64_MIN : INT64_MAX;
  return cutoff;
}

int64_t count_chats_older_than_days(const DbPool& pool, int64_t days) {
  const int64_t cutoff = cutoff_for(days);
  return scalar(pool,
                "SELECT COUNT(*) FROM conversations WHERE kind_id = 'ai_chat' AND updated_at < ?1",
                cutoff);
}

int64_t delete_chats_older_than_days(const DbPool& pool, int64_t days) {
  const int64_t cutoff = cutoff_for(days);
  return db_call([&] {
    return pool.get()->execute(
        "DELETE FROM conversations WHERE kind_id = 'ai_chat' AND updated_at < ?1", cutoff);
  });
}

void fix_chat_titles(const DbPool& pool) {
  auto log = logging::get("db::conversations");
  try {
    auto c = pool.get();
    try {
      c->execute(
          "UPDATE conversations SET title = ("
          "  SELECT CASE WHEN LENGTH(m.content) <= 30 THEN m.content "
          "              ELSE SUBSTR(m.content, 1, 30) || '…' END "
          "  FROM conversation_messages m WHERE m.conversation_id = conversations.conversation_id "
          "  AND m.kind = 'message' AND m.role = 'user' ORDER BY m.seq ASC LIMIT 1) "
          "WHERE kind_id = 'ai_chat' AND (title IS NULL OR title = '')");
    } catch (const DbError& e) {
      log->warn("chat title repair failed: {}", e.what());
    }
    try {
      c->execute(
          "DELETE FROM conversations WHERE kind_id = 'ai_chat' AND NOT EXISTS ("
          "  SELECT 1 FROM conversation_messages m "
          "  WHERE m.conversation_id = conversations.conversation_id AND m.kind = 'message')");
    } catch (const DbError& e) {
      log->warn("empty chat cleanup failed: {}", e.what());
    }
  } catch (const DbError& e) {
    log->warn("chat title maintenance could not get a connection: {}", e.what());
  }
  log->info("Conversation title maintenance complete");
}

int64_t delete_attachment_message_by_hash(const DbPool& pool, std::string_view conversation_id,
                                          std::string_view hash) {
  // An empty hash would match every system note of the conversation.
  if (hash.empty()) return 0;
  const std::string pattern = "%" + like_literal(hash) + "%";
  return db_call([&] {
    return pool.get()->execute(
        "DELETE FROM conversation_messages WHERE conversation_id = ?1 AND role = 'system' "
        "AND COALESCE(content, '') LIKE ?2 ESCAPE '\\'",
        conversation_id, pattern);
  });
}

}  // namespace nolva::db::conversations
