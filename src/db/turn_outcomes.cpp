#include "db/turn_outcomes.hpp"

#include "db/conversations.hpp"
#include "util/time.hpp"

namespace nolva::db::turn_outcomes {

bool is_unfinished_mark(std::string_view message_type) {
  return message_type == kFailed || message_type == kStopped;
}

void append_mark(const DbPool& pool, std::string_view conversation_id, std::string_view agent_id,
                 std::string_view message_type, std::string_view content,
                 std::string_view reasoning) {
  conversations::NewMessageRecord row;
  row.kind = "message";
  row.role = "assistant";
  row.author_agent_id = std::string(agent_id);
  row.content = std::string(content);
  if (!reasoning.empty()) row.reasoning_content = std::string(reasoning);
  row.message_type = std::string(message_type);
  row.is_read = true;
  row.created_at = util::now_ms();
  conversations::append_message(pool, conversation_id, row);
}

std::int64_t take_back_unfinished_turn(const DbPool& pool, std::string_view conversation_id) {
  auto conn = pool.get();
  Transaction tx(*conn);
  const auto question = conn->query_scalar<std::int64_t>(
      "SELECT seq FROM conversation_messages WHERE conversation_id = ?1 AND "
      "kind = 'message' AND role = 'user' AND is_compacted = 0 ORDER BY seq DESC LIMIT 1",
      conversation_id);
  if (!question) return 0;
  // The turn's own last row decides: a turn answered after a failure is complete.
  const auto last_type = conn->query_scalar<std::string>(
      "SELECT COALESCE(message_type, '') FROM conversation_messages WHERE conversation_id = ?1 "
      "AND seq > ?2 AND kind = 'message' ORDER BY seq DESC LIMIT 1",
      conversation_id, *question);
  if (!last_type || !is_unfinished_mark(*last_type)) return 0;
  const auto removed =
      conn->execute("DELETE FROM conversation_messages WHERE conversation_id = ?1 AND seq >= ?2",
                    conversation_id, *question);
  tx.commit();
  return removed;
}

}  // namespace nolva::db::turn_outcomes
