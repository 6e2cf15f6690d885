#pragma once

// The store of `conversations` and `conversation_messages` in the business
// database: conversation rows, numbered message appends, history windows,
// compaction results and maintenance.
//
// Every function is synchronous and blocking: it takes one pooled connection
// from the business DbPool (waiting up to 15 s), keeps it for the call and
// returns it. Callers on the async runtime run these on the blocking pool
// (`co_await runtime::blocking([&] { return conversations::…; })`).
// Thread-safety: stateless; any thread may call any function at any time.
//
// Errors are AppError: Database ("Database error: <SQLite text>", also for a
// pool time-out) or, for a refused operation, the plain-message kind (Other).
// Lists read leniently: a row that cannot be mapped is skipped and a stepping
// error ends the list; only prepare/bind failures raise.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace nolva::db::conversations {

struct ConversationRecord {
  std::string conversation_id;
  std::string kind_id;
  int64_t kind_version = 0;
  std::string config_json;
  std::string identity_id;
  std::optional<std::string> primary_agent_id;
  std::optional<std::string> peer_agent_id;
  std::optional<std::string> peer_name;
  std::optional<std::string> title;
  std::string status;
  int64_t last_seq = 0;
  int64_t last_compacted_seq = 0;
  bool auto_reply = true;
  bool needs_reply = false;
  int64_t unread_count = 0;
  std::optional<std::string> last_message;
  std::optional<int64_t> synced_at;
  std::optional<std::string> metadata_json;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> project_id;
};

// The columns a message row shares with what an append writes.
struct MessageFields {
  std::string kind;
  std::optional<std::string> role;
  std::optional<std::string> author_agent_id;
  std::optional<std::string> content;
  std::optional<std::string> tool_use_json;
  std::optional<std::string> tool_result_json;
  std::optional<int64_t> parent_seq;
  std::optional<int64_t> summary_from_seq;
  std::optional<int64_t> summary_to_seq;
  std::optional<std::string> event_id;
  std::optional<std::string> dedupe_key;
  std::optional<std::string> message_type;
  std::optional<std::string> source;
  bool is_read = true;
  int64_t token_count = 0;
  std::optional<std::string> attachments_json;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> dispatch_id;
};

// One stored row (read in the column order of kMessageColumns).
struct MessageRecord : MessageFields {
  std::string conversation_id;
  int64_t seq = 0;
  bool is_compacted = false;
  int64_t created_at = 0;
};

// What append_message writes; the conversation id is separate and the number
// is allocated by the append. A new row is never compacted.
struct NewMessageRecord : MessageFields {
  std::optional<int64_t> created_at;  // absent: now
};

// A kind frozen into a conversation row; the fallback is version 1 and "{}".
struct FrozenConversationConfig {
  uint32_t kind_version = 1;
  std::string config_json = "{}";
};

// The conversation-kind registry's entry point: the kind registered under
// exactly `kind_id`, with the agent's overrides merged, frozen; nothing when
// no such kind exists. Installed once at start-up by the registry's owner.
using KindResolver = std::function<std::optional<FrozenConversationConfig>(
    std::string_view kind_id, const boost::json::value* overrides)>;
void set_kind_resolver(KindResolver resolver);

// --- conversation rows ---

// Inserts a new row, or on an existing one sets updated_at and fills
// primary_agent_id only when it is NULL; nothing else of an existing row changes.
void upsert_conversation(const DbPool& pool, std::string_view conversation_id,
                         std::string_view kind_id, int64_t kind_version,
                         std::string_view config_json, std::string_view identity_id,
                         const std::optional<std::string>& primary_agent_id,
                         const std::optional<std::string>& peer_agent_id,
                         const std::optional<std::string>& peer_name,
                         const std::optional<std::string>& title);

// Kind defaults to "ai_chat"; the kind is frozen on every call, kept only by a new row.
void upsert_chat_conversation_with_kind(const DbPool& pool, std::string_view conversation_id,
                                        std::string_view identity_id,
                                        const std::optional<std::string>& title,
                                        const std::optional<std::string>& kind_id = std::nullopt,
                                        const boost::json::value* overrides = nullptr);

FrozenConversationConfig freeze_config_for(std::string_view kind_id,
                                           const boost::json::value* overrides = nullptr);

void upsert_p2p_inbound_metadata_kind(const DbPool& pool, std::string_view conversation_id,
                                      std::string_view kind_id, std::string_view identity_id,
                                      std::string_view peer_agent_id, std::string_view peer_name,
                                      std::string_view last_message, bool count_as_unread);

void touch_conversation(const DbPool& pool, std::string_view conversation_id);
void update_conversation_title(const DbPool& pool, std::string_view conversation_id,
                               std::string_view title);
// Message rows go with it through the schema's cascade.
void delete_conversation(const DbPool& pool, std::string_view conversation_id);

// Any failure reads as nothing.
std::optional<ConversationRecord> get_conversation(const DbPool& pool,
                                                   std::string_view conversation_id);
std::optional<std::string> get_conversation_project_id(const DbPool& pool,
                                                       std::string_view conversation_id);
std::vector<std::string> list_conversation_ids_by_project(const DbPool& pool,
                                                          std::string_view project_id);
// The identity's "ai_chat" conversations, newest updated_at first.
std::vector<ConversationRecord> list_ai_chats(const DbPool& pool, std::string_view identity_id,
                                              int64_t limit, int64_t offset);

// The stored kind is "ai_chat"; for an id without a row, whether it starts with "ses_".
bool is_ai_chat_conversation(Connection& conn, std::string_view conversation_id);

// The frozen configuration parsed as JSON; nothing when absent or unparsable
// (an unparsable text is logged). The typed reading belongs to the kind registry.
std::optional<boost::json::object> load_effective_config(const DbPool& pool,
                                                         std::string_view conversation_id);

bool get_auto_reply(const DbPool& pool, std::string_view conversation_id);
// Creates a "customer_service" placeholder row when the conversation has none.
int64_t set_auto_reply(const DbPool& pool, std::string_view conversation_id, bool enabled);

int64_t get_unread(const DbPool& pool, std::string_view conversation_id);
// Returns the number of message rows marked read.
int64_t mark_conversation_read(const DbPool& pool, std::string_view conversation_id);

std::optional<std::string> last_preview(const DbPool& pool, std::string_view conversation_id);
// Trimmed; nothing when empty; past 60 characters, the first 60 and "…".
std::optional<std::string> truncate_preview(std::string_view text);

// --- message appends ---

// The new row's seq, or nothing when its dedupe_key already exists in the
// conversation (the number stays consumed). Throws the plain-message error
// "append_message: conversation '<id>' not found (caller must
// upsert_conversation first)" when the conversation has no row.
std::optional<int64_t> append_message(const DbPool& pool, std::string_view conversation_id,
                                      const NewMessageRecord& record);
std::optional<int64_t> append_tool_use_with_task(const DbPool& pool,
                                                 std::string_view conversation_id,
                                                 std::string_view call_id, std::string_view name,
                                                 const boost::json::value& arguments,
                                                 const std::optional<std::string>& dispatch_id);
std::optional<int64_t> append_tool_result_with_task(
    const DbPool& pool, std::string_view conversation_id, std::string_view call_id,
    std::string_view output, std::optional<int64_t> duration_ms,
    const std::optional<std::string>& error, std::optional<int64_t> parent_seq,
    const std::optional<std::string>& dispatch_id);
bool message_exists_by_dedupe_global(const DbPool& pool, std::string_view dedupe_key);

// --- history reads (active row: is_compacted = 0, any kind) ---

std::vector<MessageRecord> load_active_messages(const DbPool& pool,
                                                std::string_view conversation_id);
// The newest `limit` active rows (below `before_seq` when given), seq ascending.
std::vector<MessageRecord> load_active_messages_window(const DbPool& pool,
                                                       std::string_view conversation_id,
                                                       std::optional<int64_t> before_seq,
                                                       uint64_t limit);
bool has_messages_before(const DbPool& pool, std::string_view conversation_id, int64_t seq);
// Rows of kind "message" in [from_seq, to_seq], compacted or not.
std::vector<MessageRecord> load_messages_in_range(const DbPool& pool,
                                                  std::string_view conversation_id,
                                                  int64_t from_seq, int64_t to_seq);
// The newest `limit` rows of kind "message", compacted or not, seq ascending.
std::vector<MessageRecord> load_recent_messages_for_slot(const DbPool& pool,
                                                         std::string_view conversation_id,
                                                         uint64_t limit);

// --- counters over uncompacted messages with seq > after_seq ---

int64_t sum_uncompacted_tokens(const DbPool& pool, std::string_view conversation_id,
                               int64_t after_seq);
int64_t count_uncompacted_messages(const DbPool& pool, std::string_view conversation_id,
                                   int64_t after_seq);
// Σ per row of (content bytes / 3), remainders dropped per row.
int64_t estimate_uncompacted_tokens(const DbPool& pool, std::string_view conversation_id,
                                    int64_t after_seq);
int64_t count_active_conversations_since(const DbPool& pool, std::string_view identity_id,
                                         int64_t since_ms);

// --- compaction ---

std::vector<ConversationRecord> list_active_for_compaction(const DbPool& pool, int64_t limit);
// In one transaction: takes the next seq, sets last_compacted_seq = to_seq,
// inserts the summary row and marks the covered "message" rows compacted.
// Returns the summary's seq. All or nothing.
int64_t write_compaction_result(const DbPool& pool, std::string_view conversation_id,
                                int64_t from_seq, int64_t to_seq, std::string_view summary);

// --- maintenance ---

int64_t count_chats_older_than_days(const DbPool& pool, int64_t days);
int64_t delete_chats_older_than_days(const DbPool& pool, int64_t days);
// Titles untitled chats from their first user message and deletes chats
// without any message. Never fails.
void fix_chat_titles(const DbPool& pool);
// Deletes the conversation's system rows whose content contains `hash`. The
// hash is matched literally: "%" and "_" in it are not wildcards, and an
// empty hash deletes nothing.
int64_t delete_attachment_message_by_hash(const DbPool& pool, std::string_view conversation_id,
                                          std::string_view hash);

// Row readers for statements that select the record columns in field order.
std::optional<ConversationRecord> map_conversation_row(const Statement& st);
std::optional<MessageRecord> map_message_row(const Statement& st);
extern const std::string_view kConversationColumns;  // 21 columns
extern const std::string_view kMessageColumns;       // 22 columns

}  // namespace nolva::db::conversations
