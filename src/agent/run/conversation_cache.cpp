#include "agent/run/conversation_cache.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace nolva::agent::conversation_cache {

using db::conversations::MessageRecord;

std::vector<MessageRecord> ConversationMessageCache::get_recent_messages(
    const db::DbPool& pool, std::string_view conversation_id) {
  const std::string id(conversation_id);
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(id); it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);  // now the most recently read
      const auto& w = it->second->window;
      return {w.begin(), w.end()};
    }
  }
  auto rows = db::conversations::load_active_messages_window(pool, conversation_id, std::nullopt,
                                                             window_size_);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    // Another reader inserted it meanwhile: the later load wins, the position stays.
    it->second->window = Window(rows.begin(), rows.end());
    return rows;
  }
  while (order_.size() >= max_conversations_) {
    index_.erase(order_.front().id);
    order_.pop_front();
  }
  order_.push_back(Entry{id, Window(rows.begin(), rows.end())});
  index_[id] = std::prev(order_.end());
  return rows;
}

void ConversationMessageCache::append(std::string_view conversation_id, MessageRecord record) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(std::string(conversation_id));
  if (it == index_.end()) return;
  auto& w = it->second->window;
  if (w.size() >= kAppendBound) w.pop_front();
  w.push_back(std::move(record));
}

void ConversationMessageCache::invalidate(std::string_view conversation_id) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(std::string(conversation_id));
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

}  // namespace nolva::agent::conversation_cache

namespace nolva::agent::conversation::slot {

namespace {
std::string_view head8(std::string_view s) {
  if (s.size() <= 8) return s;
  std::size_t n = 8;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
}  // namespace

ConversationSlot ConversationSlot::make(std::string_view agent_id, std::string_view conversation_id,
                                        std::string_view peer_agent_id) {
  ConversationSlot s;
  s.id = fmt::format("slot_{}_{}", head8(agent_id), head8(conversation_id));
  s.agent_id = agent_id;
  s.conversation_id = conversation_id;
  s.peer_agent_id = peer_agent_id;
  s.created_at = util::now_ms() / 1000;
  return s;
}

}  // namespace nolva::agent::conversation::slot
