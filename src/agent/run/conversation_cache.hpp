#pragma once

// The recent message window of the conversations a user is chatting in, so that a chat
// run does not read its conversation back from the database each time; and the working
// state of one conversation held by a resident agent's worker.

#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/conversations.hpp"
#include "db/pool.hpp"
#include "llm/types.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::agent::conversation_cache {

// Thread-safety: every member may be called from any task; the mutex is held only for
// map and queue work, never while the database is read.
class ConversationMessageCache {
 public:
  static constexpr std::size_t kAppendBound = 50;

  static ConversationMessageCache with_capacity(std::size_t max_conversations,
                                                std::size_t window_size) {
    return ConversationMessageCache(max_conversations, window_size);
  }
  ConversationMessageCache(ConversationMessageCache&& o) noexcept
      : max_conversations_(o.max_conversations_), window_size_(o.window_size_) {
    std::lock_guard lock(o.mu_);
    order_ = std::move(o.order_);
    index_ = std::move(o.index_);
  }

  // The conversation's recent messages, oldest first. A miss loads the newest
  // `window_size` uncompacted rows and evicts the least recently read conversation when
  // full. Blocking on a miss (SQLite); a failed load throws and caches nothing.
  std::vector<db::conversations::MessageRecord> get_recent_messages(
      const db::DbPool& pool, std::string_view conversation_id);
  // Adds to a cached window (dropping its oldest beyond 50); ignored when not cached.
  // Not a read: the entry's recency does not change.
  void append(std::string_view conversation_id, db::conversations::MessageRecord record);
  void invalidate(std::string_view conversation_id);

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  using Window = std::deque<db::conversations::MessageRecord>;
  struct Entry {
    std::string id;
    Window window;
  };
  ConversationMessageCache(std::size_t max_conversations, std::size_t window_size)
      : max_conversations_(std::max<std::size_t>(max_conversations, 1)),
        window_size_(window_size) {}

  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently read first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t max_conversations_;
  std::size_t window_size_;
};

}  // namespace nolva::agent::conversation_cache

namespace nolva::agent::conversation::slot {

// The working state of one conversation held by a resident agent's worker.
struct ConversationSlot {
  std::string id;
  std::string agent_id;
  std::string conversation_id;
  std::string peer_agent_id;  // empty: none
  std::vector<llm::types::Message> messages;
  std::optional<std::string> compacted_summary;
  std::optional<std::string> peer_name;
  boost::json::object context_data;
  std::set<std::string> surfaced_memory_ids;
  runtime::CancellationToken cancel;  // its own, no parent
  std::uint64_t turns = 0;            // not read here
  std::int64_t created_at = 0;        // seconds since the epoch (UTC)
  std::uint64_t tokens = 0;           // not read here

  // id "slot_{first 8 bytes of agent id}_{first 8 bytes of conversation id}", cut back
  // to a character boundary when byte 8 falls inside a character.
  static ConversationSlot make(std::string_view agent_id, std::string_view conversation_id,
                               std::string_view peer_agent_id);
};

}  // namespace nolva::agent::conversation::slot
