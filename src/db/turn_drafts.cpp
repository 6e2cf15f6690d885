#include "db/turn_drafts.hpp"

#include <vector>

#include "db/conversations.hpp"
#include "log/logging.hpp"
#include "util/time.hpp"

namespace nolva::db::turn_drafts {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS turn_drafts ("
    " conversation_id TEXT PRIMARY KEY,"
    " agent_id TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " reasoning TEXT,"
    " updated_at INTEGER NOT NULL)";

void ensure_table(Connection& conn) { conn.exec(kCreate); }

}  // namespace

void save(const DbPool& pool, std::string_view conversation_id, std::string_view agent_id,
          std::string_view text, std::string_view reasoning) {
  auto conn = pool.get();
  ensure_table(*conn);
  conn->execute(
      "INSERT INTO turn_drafts (conversation_id, agent_id, text, reasoning, updated_at) "
      "VALUES (?1, ?2, ?3, NULLIF(?4, ''), ?5) ON CONFLICT(conversation_id) DO UPDATE SET "
      "agent_id = excluded.agent_id, text = excluded.text, reasoning = excluded.reasoning, "
      "updated_at = excluded.updated_at",
      conversation_id, agent_id, text, reasoning, util::now_ms());
}

void discard(const DbPool& pool, std::string_view conversation_id) {
  auto conn = pool.get();
  ensure_table(*conn);
  conn->execute("DELETE FROM turn_drafts WHERE conversation_id = ?1", conversation_id);
}

std::size_t recover(const DbPool& pool) {
  struct Draft {
    std::string conversation_id, agent_id, text;
    std::optional<std::string> reasoning;
    std::int64_t updated_at = 0;
  };
  std::vector<Draft> drafts;
  {
    auto conn = pool.get();
    ensure_table(*conn);
    auto st = conn->prepare(
        "SELECT conversation_id, agent_id, text, reasoning, updated_at FROM turn_drafts "
        "ORDER BY updated_at");
    while (st.step()) {
      drafts.push_back({st.column_text(0), st.column_text(1), st.column_text(2),
                        st.column_opt_text(3), st.column_int64(4)});
    }
  }
  std::size_t closed = 0;
  for (const auto& d : drafts) {
    if (conversations::get_conversation(pool, d.conversation_id)) {
      conversations::NewMessageRecord row;
      row.kind = "message";
      row.role = "assistant";
      row.author_agent_id = d.agent_id;
      row.content = d.text;
      row.reasoning_content = d.reasoning;
      row.message_type = std::string(kInterrupted);
      row.is_read = true;
      row.created_at = d.updated_at;
      // One dedupe key per draft: a crash between the append and the delete appends
      // nothing the second time.
      row.dedupe_key = "interrupted:" + std::to_string(d.updated_at);
      conversations::append_message(pool, d.conversation_id, row);
      ++closed;
    }
    discard(pool, d.conversation_id);
  }
  if (closed > 0) {
    logging::get("db::turn_drafts")
        ->info("closed interrupted turns with their partial text count={}", closed);
  }
  return closed;
}

}  // namespace nolva::db::turn_drafts
