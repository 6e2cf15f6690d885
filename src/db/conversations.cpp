#include "db/conversations.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <mutex>
#include <shared_mutex>

#include "db/conversations_internal.hpp"
#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::db::conversations {

using detail::db_call;
using detail::now;
using detail::or_default;

const std::string_view kConversationColumns =
    "conversation_id, kind_id, kind_version, config_json, identity_id, primary_agent_id, "
    "peer_agent_id, peer_name, title, status, last_seq, last_compacted_seq, auto_reply, "
    "needs_reply, unread_count, last_message, synced_at, metadata_json, created_at, updated_at, "
    "project_id";

const std::string_view kMessageColumns =
    "conversation_id, seq, kind, role, author_agent_id, content, tool_use_json, "
    "tool_result_json, parent_seq, summary_from_seq, summary_to_seq, event_id, dedupe_key, "
    "message_type, source, is_read, token_count, is_compacted, attachments_json, "
    "reasoning_content, created_at, dispatch_id";

namespace {

std::shared_mutex g_resolver_mu;
KindResolver g_resolver;

// A required column holding NULL makes the whole row unreadable.
bool any_null(const Statement& st, std::initializer_list<int> cols) {
  return std::any_of(cols.begin(), cols.end(), [&](int c) { return st.is_null(c); });
}

}  // namespace

std::optional<ConversationRecord> map_conversation_row(const Statement& st) {
  if (any_null(st, {0, 1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 18, 19})) return std::nullopt;
  ConversationRecord r;
  r.conversation_id = st.column_text(0);
  r.kind_id = st.column_text(1);
  r.kind_version = st.column_int64(2);
  r.config_json = st.column_text(3);
  r.identity_id = st.column_text(4);
  r.primary_agent_id = st.column_opt_text(5);
  r.peer_agent_id = st.column_opt_text(6);
  r.peer_name = st.column_opt_text(7);
  r.title = st.column_opt_text(8);
  r.status = st.column_text(9);
  r.last_seq = st.column_int64(10);
  r.last_compacted_seq = st.column_int64(11);
  r.auto_reply = st.column_int64(12) != 0;
  r.needs_reply = st.column_int64(13) != 0;
  r.unread_count = st.column_int64(14);
  r.last_message = st.column_opt_text(15);
  r.synced_at = st.column_opt_int64(16);
  r.metadata_json = st.column_opt_text(17);
  r.created_at = st.column_int64(18);
  r.updated_at = st.column_int64(19);
  r.project_id = st.column_opt_text(20);
  return r;
}

std::optional<MessageRecord> map_message_row(const Statement& st) {
  if (any_null(st, {0, 1, 2, 15, 16, 17, 20})) return std::nullopt;
  MessageRecord r;
  r.conversation_id = st.column_text(0);
  r.seq = st.column_int64(1);
  r.kind = st.column_text(2);
  r.role = st.column_opt_text(3);
  r.author_agent_id = st.column_opt_text(4);
  r.content = st.column_opt_text(5);
  r.tool_use_json = st.column_opt_text(6);
  r.tool_result_json = st.column_opt_text(7);
  r.parent_seq = st.column_opt_int64(8);
  r.summary_from_seq = st.column_opt_int64(9);
  r.summary_to_seq = st.column_opt_int64(10);
  r.event_id = st.column_opt_text(11);
  r.dedupe_key = st.column_opt_text(12);
  r.message_type = st.column_opt_text(13);
  r.source = st.column_opt_text(14);
  r.is_read = st.column_int64(15) != 0;
  r.token_count = st.column_int64(16);
  r.is_compacted = st.column_int64(17) != 0;
  r.attachments_json = st.column_opt_text(18);
  r.reasoning_content = st.column_opt_text(19);
  r.created_at = st.column_int64(20);
  r.dispatch_id = st.column_opt_text(21);
  return r;
}

void set_kind_resolver(KindResolver resolver) {
  std::unique_lock lk(g_resolver_mu);
  g_resolver = std::move(resolver);
}

FrozenConversationConfig freeze_config_for(std::string_view kind_id,
                                           const boost::json::value* overrides) {
  std::optional<FrozenConversationConfig> frozen;
  {
    std::shared_lock lk(g_resolver_mu);
    if (g_resolver) frozen = g_resolver(kind_id, overrides);
  }
  if (frozen) return *frozen;
  logging::get("db::conversations")
      ->warn("ConversationKind preset not found in registry; freezing empty config kind_id={}",
             kind_id);
  return {};
}

void upsert_conversation(const DbPool& pool, std::string_view conversation_id,
                         std::string_view kind_id, int64_t kind_version,
                         std::string_view config_json, std::string_view identity_id,
                         const std::optional<std::string>& primary_agent_id,
                         const std::optional<std::string>& peer_agent_id,
                         const std::optional<std::string>& peer_name,
                         const std::optional<std::string>& title) {
  const int64_t t = now();
  db_call([&] {
    auto c = pool.get();
    c->execute(
        "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
        "identity_id, primary_agent_id, peer_agent_id, peer_name, title, status, last_seq, "
        "last_compacted_seq, auto_reply, needs_reply, unread_count, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'active', 0, 0, 1, 0, 0, ?10, ?10) "
        "ON CONFLICT(conversation_id) DO UPDATE SET updated_at = excluded.updated_at, "
        "primary_agent_id = COALESCE(conversations.primary_agent_id, excluded.primary_agent_id)",
        conversation_id, kind_id, kind_version, config_json, identity_id, primary_agent_id,
        peer_agent_id, peer_name, title, t);
  });
}

void upsert_chat_conversation_with_kind(const DbPool& pool, std::string_view conversation_id,
                                        std::string_view identity_id,
                                        const std::optional<std::string>& title,
                                        const std::optional<std::string>& kind_id,
                                        const boost::json::value* overrides) {
  const std::string kind = kind_id.value_or("ai_chat");
  const auto frozen = freeze_config_for(kind, overrides);
  upsert_conversation(pool, conversation_id, kind, frozen.kind_version, frozen.config_json,
                      identity_id, std::nullopt, std::nullopt, std::nullopt, title);
}

void upsert_p2p_inbound_metadata_kind(const DbPool& pool, std::string_view conversation_id,
                                      std::string_view kind_id, std::string_view identity_id,
                                      std::string_view peer_agent_id, std::string_view peer_name,
                                      std::string_view last_message, bool count_as_unread) {
  const int64_t t = now();
  const auto frozen = freeze_config_for(kind_id, nullptr);
  db_call([&] {
    auto c = pool.get();
    c->execute(
        "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
        "identity_id, primary_agent_id, peer_agent_id, peer_name, title, status, last_seq, "
        "last_compacted_seq, auto_reply, needs_reply, unread_count, last_message, created_at, "
        "updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?7, 'active', 0, 0, 1, 1, ?8, ?9, ?10, ?10) "
        "ON CONFLICT(conversation_id) DO UPDATE SET last_message = excluded.last_message, "
        "peer_agent_id = CASE WHEN ?6 != '' THEN ?6 ELSE conversations.peer_agent_id END, "
        "peer_name = CASE WHEN ?7 != '' THEN ?7 ELSE conversations.peer_name END, "
        "unread_count = conversations.unread_count + ?8, needs_reply = 1, "
        "updated_at = excluded.updated_at",
        conversation_id, kind_id, int64_t{frozen.kind_version}, frozen.config_json, identity_id,
        peer_agent_id, peer_name, count_as_unread ? 1 : 0, last_message, t);
  });
}

void touch_conversation(const DbPool& pool, std::string_view conversation_id) {
  const int64_t t = now();
  db_call([&] {
    pool.get()->execute("UPDATE conversations SET updated_at = ?2 WHERE conversation_id = ?1",
                        conversation_id, t);
  });
}

void update_conversation_title(const DbPool& pool, std::string_view conversation_id,
                               std::string_view title) {
  const int64_t t = now();
  db_call([&] {
    pool.get()->execute(
        "UPDATE conversations SET title = ?2, updated_at = ?3 WHERE conversation_id = ?1",
        conversation_id, title, t);
  });
}

void delete_conversation(const DbPool& pool, std::string_view conversation_id) {
  db_call([&] {
    pool.get()->execute("DELETE FROM conversations WHERE conversation_id = ?1", conversation_id);
  });
}

std::optional<ConversationRecord> get_conversation(const DbPool& pool,
                                                   std::string_view conversation_id) {
  return db_call([&] {
    auto c = pool.get();
    auto st = c->prepare_cached(fmt::format(
        "SELECT {} FROM conversations WHERE conversation_id = ?1", kConversationColumns));
    st.bind_all(conversation_id);
    return st.step() ? map_conversation_row(st) : std::nullopt;
  });
}

std::optional<std::string> get_conversation_project_id(const DbPool& pool,
                                                       std::string_view conversation_id) {
  return db_call([&] {
    return pool.get()
        ->query_scalar<std::optional<std::string>>(
            "SELECT project_id FROM conversations WHERE conversation_id = ?1", conversation_id)
        .value_or(std::nullopt);
  });
}

std::vector<std::string> list_conversation_ids_by_project(const DbPool& pool,
                                                          std::string_view project_id) {
  return db_call([&] {
    auto c = pool.get();
    auto st = c->prepare_cached("SELECT conversation_id FROM conversations WHERE project_id = ?1");
    st.bind_all(project_id);
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.column_text(0));
    return ids;
  });
}

std::vector<ConversationRecord> list_ai_chats(const DbPool& pool, std::string_view identity_id,
                                              int64_t limit, int64_t offset) {
  return db_call([&] {
    auto c = pool.get();
    auto st = c->prepare_cached(
        fmt::format("SELECT {} FROM conversations WHERE identity_id = ?1 AND kind_id = 'ai_chat' "
                    "ORDER BY updated_at DESC LIMIT ?2 OFFSET ?3",
                    kConversationColumns));
    st.bind_all(identity_id, limit, offset);
    return detail::read_conversations(st);
  });
}

bool is_ai_chat_conversation(Connection& conn, std::string_view conversation_id) {
  std::optional<std::string> kind;
  try {
    kind = conn.query_scalar<std::string>(
        "SELECT kind_id FROM conversations WHERE conversation_id = ?1", conversation_id);
  } catch (const DbError&) {
  }
  if (kind) return *kind == "ai_chat";
  return conversation_id.starts_with("ses_");
}

std::optional<boost::json::object> load_effective_config(const DbPool& pool,
                                                         std::string_view conversation_id) {
  const auto text = db_call([&] {
    return pool.get()->query_scalar<std::string>(
        "SELECT config_json FROM conversations WHERE conversation_id = ?1", conversation_id);
  });
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (!ec && v.is_object()) return std::move(v.as_object());
  logging::get("db::conversations")
      ->warn(
          "conversations.config_json failed to deserialize; treating as absent "
          "conversation_id={} error={}",
          conversation_id, ec ? ec.message() : std::string("not a JSON object"));
  return std::nullopt;
}

bool get_auto_reply(const DbPool& pool, std::string_view conversation_id) {
  return or_default(true, [&] {
    return pool.get()
        ->query_scalar<bool>("SELECT auto_reply FROM conversations WHERE conversation_id = ?1",
                             conversation_id)
        .value_or(true);
  });
}

int64_t set_auto_reply(const DbPool& pool, std::string_view conversation_id, bool enabled) {
  const int64_t t = now();
  return db_call([&] {
    auto c = pool.get();
    const int64_t changed = c->execute(
        "UPDATE conversations SET auto_reply = ?2, updated_at = ?3 WHERE conversation_id = ?1",
        conversation_id, enabled, t);
    if (changed > 0) return int64_t{1};
    return c->execute(
        "INSERT INTO conversations (conversation_id, kind_id, kind_version, config_json, "
        "identity_id, status, last_seq, last_compacted_seq, auto_reply, needs_reply, "
        "unread_count, created_at, updated_at) "
        "VALUES (?1, 'customer_service', 1, '{}', '', 'active', 0, 0, ?2, 0, 0, ?3, ?3) "
        "ON CONFLICT(conversation_id) DO UPDATE SET auto_reply = excluded.auto_reply, "
        "updated_at = excluded.updated_at",
        conversation_id, enabled, now());
  });
}

int64_t get_unread(const DbPool& pool, std::string_view conversation_id) {
  return or_default<int64_t>(0, [&] {
    return pool.get()
        ->query_scalar<int64_t>(
            "SELECT COALESCE(unread_count, 0) FROM conversations WHERE conversation_id = ?1",
            conversation_id)
        .value_or(0);
  });
}

int64_t mark_conversation_read(const DbPool& pool, std::string_view conversation_id) {
  return db_call([&] {
    auto c = pool.get();
    const int64_t marked = c->execute(
        "UPDATE conversation_messages SET is_read = 1 WHERE conversation_id = ?1 AND is_read = 0",
        conversation_id);
    try {
      c->execute("UPDATE conversations SET unread_count = 0 WHERE conversation_id = ?1",
                 conversation_id);
    } catch (const DbError&) {
      // The rows are marked; a stale counter corrects itself on the next read mark.
    }
    return marked;
  });
}

std::optional<std::string> truncate_preview(std::string_view text) {
  const std::string_view t = util::trim(text);
  if (t.empty()) return std::nullopt;
  // Count scalar values: every byte that does not continue a UTF-8 sequence.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (chars == 60) return std::string(t.substr(0, i)) + "…";
      ++chars;
    }
  }
  return std::string(t);
}

std::optional<std::string> last_preview(const DbPool& pool, std::string_view conversation_id) {
  const auto content = or_default<std::optional<std::string>>(std::nullopt, [&] {
    return pool.get()->query_scalar<std::string>(
        "SELECT content FROM conversation_messages WHERE conversation_id = ?1 "
        "AND kind = 'message' AND content IS NOT NULL AND TRIM(content) != '' "
        "ORDER BY seq DESC LIMIT 1",
        conversation_id);
  });
  if (!content) return std::nullopt;
  return truncate_preview(*content);
}

std::optional<int64_t> append_message(const DbPool& pool, std::string_view conversation_id,
                                      const NewMessageRecord& m) {
  const int64_t t = m.created_at.value_or(now());
  return db_call([&]() -> std::optional<int64_t> {
    auto c = pool.get();
    // The counter update is the first statement, so the transaction holds the
    // write lock from it on: concurrent appends get distinct, increasing numbers.
    Transaction tx(*c);
    const auto seq = c->query_scalar<int64_t>(
        "UPDATE conversations SET last_seq = last_seq + 1, updated_at = ?2 "
        "WHERE conversation_id = ?1 RETURNING last_seq",
        conversation_id, t);
    if (!seq) {
      throw AppError::other(
          fmt::format("append_message: conversation '{}' not found (caller must "
                      "upsert_conversation first)",
                      conversation_id));
    }
    const int64_t inserted = c->execute(
        "INSERT INTO conversation_messages (conversation_id, seq, kind, role, author_agent_id, "
        "content, tool_use_json, tool_result_json, parent_seq, summary_from_seq, "
        "summary_to_seq, event_id, dedupe_key, message_type, source, is_read, token_count, "
        "is_compacted, attachments_json, reasoning_content, created_at, dispatch_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, "
        "?18, ?19, ?20, ?21) ON CONFLICT DO NOTHING",
        conversation_id, *seq, m.kind, m.role, m.author_agent_id, m.content, m.tool_use_json,
        m.tool_result_json, m.parent_seq, m.summary_from_seq, m.summary_to_seq, m.event_id,
        m.dedupe_key, m.message_type, m.source, m.is_read, m.token_count, m.attachments_json,
        m.reasoning_content, t, m.dispatch_id);
    tx.commit();
    if (inserted == 0) return std::nullopt;
    return *seq;
  });
}

std::optional<int64_t> append_tool_use_with_task(const DbPool& pool,
                                                 std::string_view conversation_id,
                                                 std::string_view call_id, std::string_view name,
                                                 const boost::json::value& arguments,
                                                 const std::optional<std::string>& dispatch_id) {
  boost::json::object o;
  o["call_id"] = call_id;
  o["name"] = name;
  o["arguments"] = arguments;
  NewMessageRecord r;
  r.kind = "tool_use";
  r.role = "assistant";
  r.tool_use_json = util::json::dump(o);
  r.dispatch_id = dispatch_id;
  return append_message(pool, conversation_id, r);
}

std::optional<int64_t> append_tool_result_with_task(
    const DbPool& pool, std::string_view conversation_id, std::string_view call_id,
    std::string_view output, std::optional<int64_t> duration_ms,
    const std::optional<std::string>& error, std::optional<int64_t> parent_seq,
    const std::optional<std::string>& dispatch_id) {
  boost::json::object o;
  o["call_id"] = call_id;
  o["output"] = output;
  o["error"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
  o["duration_ms"] = duration_ms ? boost::json::value(std::max<int64_t>(*duration_ms, 0))
                                 : boost::json::value(nullptr);
  NewMessageRecord r;
  r.kind = "tool_result";
  r.role = "tool";
  r.tool_result_json = util::json::dump(o);
  r.parent_seq = parent_seq;
  r.dispatch_id = dispatch_id;
  return append_message(pool, conversation_id, r);
}

bool message_exists_by_dedupe_global(const DbPool& pool, std::string_view dedupe_key) {
  return db_call([&] {
    return pool.get()
        ->query_scalar<bool>(
            "SELECT EXISTS (SELECT 1 FROM conversation_messages WHERE dedupe_key = ?1)", dedupe_key)
        .value_or(false);
  });
}

}  // namespace nolva::db::conversations
