#include "db/memories.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "db/conversations.hpp"
#include "db/row_read.hpp"
#include "db/timestamps.hpp"
#include "util/ids.hpp"

namespace nolva::db::memories {

namespace json = boost::json;

namespace {

constexpr std::string_view kTypeTexts[] = {"user",      "feedback", "project",
                                           "reference", "business", "preference"};

constexpr std::string_view kMemoryColumns =
    "id, identity_id, name, description, type, content, access_count, last_accessed, "
    "created_at, updated_at";

std::string new_memory_id() { return "mem_" + util::uuid_v4().substr(0, 8); }

Memory row_to_memory(const Statement& st) {
  Memory m;
  m.id = rows::text(st, 0);
  m.identity_id = rows::text(st, 1);
  m.name = rows::text(st, 2);
  m.description = rows::text(st, 3);
  m.memory_type = rows::text(st, 4);
  m.content = rows::text(st, 5);
  m.access_count = st.is_null(6) ? 0 : st.column_int64(6);
  m.last_accessed = st.column_opt_text(7);
  m.created_at = rows::text(st, 8);
  m.updated_at = rows::text(st, 9);
  return m;
}

std::optional<Memory> select_memory(Connection& conn, std::string_view identity_id,
                                    std::string_view id) {
  return rows::query_one(
      conn,
      fmt::format("SELECT {} FROM memories WHERE id = ?1 AND identity_id = ?2", kMemoryColumns),
      row_to_memory, id, identity_id);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void insert_row(Connection& conn, const std::string& id, const NewMemory& m,
                const std::string& content, const std::string& now) {
  conn.execute(
      "INSERT INTO memories (id, identity_id, name, description, type, content, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, m.identity_id, m.name, m.description, memory_type_text(m.memory_type), content, now, now);
}

}  // namespace

std::string_view memory_type_text(MemoryType t) { return kTypeTexts[static_cast<std::size_t>(t)]; }

MemoryType memory_type_from_str(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kTypeTexts); ++i) {
    if (kTypeTexts[i] == text) return static_cast<MemoryType>(i);
  }
  return MemoryType::Project;
}

std::string stored_content(std::string_view name, std::string_view description,
                           std::string_view type_text, std::string_view body) {
  return fmt::format("---\nname: {}\ndescription: {}\ntype: {}\n---\n\n{}", name, description,
                     type_text, body);
}

json::object to_json(const Memory& m) {
  json::object o;
  o["id"] = m.id;
  o["identity_id"] = m.identity_id;
  o["name"] = m.name;
  o["description"] = m.description;
  o["memory_type"] = m.memory_type;
  o["content"] = m.content;
  o["access_count"] = m.access_count;
  o["last_accessed"] = m.last_accessed ? json::value(*m.last_accessed) : json::value(nullptr);
  o["created_at"] = m.created_at;
  o["updated_at"] = m.updated_at;
  return o;
}

std::string format_manifest(const std::vector<MemoryHeader>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!out.empty()) out += '\n';
    out += fmt::format("- [{}] {} ({})", h.memory_type, h.name, h.updated_at);
    if (!h.description.empty()) out += fmt::format(": {}", h.description);
  }
  return out;
}

bool MemoryStore::set_embedding_provider(std::shared_ptr<llm::EmbeddingProvider> provider) {
  std::lock_guard lock(slots_mu_);
  if (provider_ || !provider) return false;
  provider_ = std::move(provider);
  return true;
}

bool MemoryStore::set_background_executor(BackgroundExecutor executor) {
  std::lock_guard lock(slots_mu_);
  if (background_ || !executor) return false;
  background_ = std::move(executor);
  return true;
}

std::shared_ptr<llm::EmbeddingProvider> MemoryStore::embedding_provider() const {
  std::lock_guard lock(slots_mu_);
  return provider_;
}

BackgroundExecutor MemoryStore::background() const {
  std::lock_guard lock(slots_mu_);
  return background_;
}

Memory MemoryStore::insert(const NewMemory& nm) {
  const std::string now = rfc3339_now();
  const std::string type_text(memory_type_text(nm.memory_type));
  Memory m;
  m.content = stored_content(nm.name, nm.description, type_text, nm.body);
  {
    auto conn = pool_.get();
    m.id = insert_with_fresh_id(
        new_memory_id, [&](const std::string& id) { insert_row(*conn, id, nm, m.content, now); });
  }
  schedule_embedding(m.id, embed_text_for(nm.name, nm.description, nm.body), now);
  m.identity_id = nm.identity_id;
  m.name = nm.name;
  m.description = nm.description;
  m.memory_type = type_text;
  m.created_at = now;
  m.updated_at = now;
  return m;
}

std::vector<std::string> MemoryStore::insert_batch(const std::vector<NewMemory>& memories) {
  const std::string now = rfc3339_now();
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  {
    auto conn = pool_.get();
    // All or nothing: a failing row rolls the rows before it back.
    Transaction tx(*conn);
    for (const auto& nm : memories) {
      const std::string content =
          stored_content(nm.name, nm.description, memory_type_text(nm.memory_type), nm.body);
      ids.push_back(insert_with_fresh_id(
          new_memory_id, [&](const std::string& id) { insert_row(*conn, id, nm, content, now); }));
      texts.push_back(embed_text_for(nm.name, nm.description, nm.body));
    }
    tx.commit();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) schedule_embedding(ids[i], std::move(texts[i]), now);
  return ids;
}

bool MemoryStore::update(std::string_view identity_id, std::string_view id, std::string_view name,
                         std::string_view description, std::string_view body,
                         std::string_view type_text) {
  const std::string content = stored_content(name, description, type_text, body);
  const std::string now = rfc3339_now();
  int64_t changed = 0;
  {
    auto conn = pool_.get();
    changed = conn->execute(
        "UPDATE memories SET name = ?1, description = ?2, type = ?3, content = ?4, "
        "updated_at = ?5, embedding = NULL, embedding_dim = NULL, embedding_status = 'pending' "
        "WHERE id = ?6 AND identity_id = ?7",
        name, description, type_text, content, now, id, identity_id);
  }
  if (changed > 0)
    schedule_embedding(std::string(id), embed_text_for(name, description, body), now);
  return changed > 0;
}

bool MemoryStore::remove(std::string_view identity_id, std::string_view id) {
  return pool_.get()->execute("DELETE FROM memories WHERE id = ?1 AND identity_id = ?2", id,
                              identity_id) > 0;
}

std::vector<bool> MemoryStore::write_batch(std::string_view identity_id,
                                           const std::vector<MemoryWrite>& writes) {
  const std::string now = rfc3339_now();
  std::vector<bool> changed;
  std::vector<std::pair<std::string, std::string>> to_embed;  // id, text
  {
    auto conn = pool_.get();
    Transaction tx(*conn);
    for (const auto& w : writes) {
      const NewMemory& m = w.memory;
      switch (w.kind) {
        case MemoryWrite::Kind::Insert: {
          NewMemory row = m;
          row.identity_id = std::string(identity_id);
          const std::string content =
              stored_content(m.name, m.description, memory_type_text(m.memory_type), m.body);
          to_embed.emplace_back(
              insert_with_fresh_id(new_memory_id,
                                   [&](const std::string& id) {
                                     insert_row(*conn, id, row, content, now);
                                   }),
              embed_text_for(m.name, m.description, m.body));
          changed.push_back(true);
          break;
        }
        case MemoryWrite::Kind::Update: {
          const std::string content = stored_content(m.name, m.description, w.type_text, m.body);
          const bool did = conn->execute(
                               "UPDATE memories SET name = ?1, description = ?2, type = ?3, "
                               "content = ?4, updated_at = ?5, embedding = NULL, "
                               "embedding_dim = NULL, embedding_status = 'pending' "
                               "WHERE id = ?6 AND identity_id = ?7",
                               m.name, m.description, w.type_text, content, now, w.id,
                               identity_id) > 0;
          if (did) to_embed.emplace_back(w.id, embed_text_for(m.name, m.description, m.body));
          changed.push_back(did);
          break;
        }
        case MemoryWrite::Kind::Remove:
          changed.push_back(conn->execute("DELETE FROM memories WHERE id = ?1 AND identity_id = ?2",
                                          w.id, identity_id) > 0);
          break;
      }
    }
    tx.commit();
  }
  for (auto& [id, text] : to_embed) schedule_embedding(std::move(id), std::move(text), now);
  return changed;
}

std::optional<Memory> MemoryStore::get(std::string_view identity_id, std::string_view id) {
  auto conn = pool_.get();
  return select_memory(*conn, identity_id, id);
}

std::vector<Memory> MemoryStore::read_selected(std::string_view identity_id,
                                               const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const std::string now = rfc3339_now();
  auto conn = pool_.get();
  std::vector<Memory> out;
  // One commit for all the counts: a commit per memory made the reads several times slower.
  Transaction tx(*conn);
  for (const auto& id : ids) {
    // The increment is atomic in SQL, so concurrent readers never lose a count.
    const int64_t changed = conn->execute(
        "UPDATE memories SET access_count = access_count + 1, last_accessed = ?1 "
        "WHERE id = ?2 AND identity_id = ?3",
        now, id, identity_id);
    if (changed == 0) continue;
    if (auto m = select_memory(*conn, identity_id, id)) out.push_back(std::move(*m));
  }
  tx.commit();
  return out;
}

std::vector<MemoryHeader> MemoryStore::scan_headers(std::string_view identity_id, int64_t limit) {
  auto conn = pool_.get();
  return rows::query_all(
      *conn,
      "SELECT id, name, description, type, updated_at FROM memories WHERE identity_id = ?1 "
      "ORDER BY updated_at DESC LIMIT ?2",
      [](const Statement& st) {
        return MemoryHeader{rows::text(st, 0), rows::text(st, 1), rows::text(st, 2),
                            rows::text(st, 3), rows::text(st, 4)};
      },
      identity_id, limit);
}

std::vector<std::string> MemoryStore::substring_search_ids(std::string_view identity_id,
                                                           const std::vector<std::string>& keywords,
                                                           std::size_t limit_per_keyword) {
  if (keywords.empty()) return {};
  std::vector<std::string> lowered;
  for (const auto& k : keywords) lowered.push_back(ascii_lower(k));
  struct Hit {
    std::string id;
    std::size_t count;
  };
  std::vector<Hit> hits;
  {
    auto conn = pool_.get();
    auto st = conn->prepare(
        "SELECT id, name, description FROM memories WHERE identity_id = ?1 "
        "ORDER BY updated_at DESC LIMIT ?2");
    st.bind_all(identity_id, kSearchWindow);
    while (st.step()) {
      const std::string hay =
          ascii_lower(fmt::format("{} {}", rows::text(st, 1), rows::text(st, 2)));
      const auto count = static_cast<std::size_t>(
          std::count_if(lowered.begin(), lowered.end(),
                        [&](const std::string& k) { return hay.find(k) != std::string::npos; }));
      if (count > 0) hits.push_back({rows::text(st, 0), count});
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.count > b.count; });
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  if (limit_per_keyword == 0 || keywords.size() <= cap / limit_per_keyword) {
    cap = keywords.size() * limit_per_keyword;
  }
  std::vector<std::string> out;
  for (auto& h : hits) {
    if (out.size() >= cap) break;
    out.push_back(std::move(h.id));
  }
  return out;
}

std::vector<Memory> MemoryStore::list_all_for_identity(std::string_view identity_id) {
  auto conn = pool_.get();
  return rows::query_all(*conn,
                         fmt::format("SELECT {} FROM memories WHERE identity_id = ?1 "
                                     "ORDER BY updated_at DESC",
                                     kMemoryColumns),
                         row_to_memory, identity_id);
}

int64_t MemoryStore::count_by_identity(std::string_view identity_id) {
  return pool_.get()
      ->query_scalar<int64_t>("SELECT COUNT(*) FROM memories WHERE identity_id = ?1", identity_id)
      .value_or(0);
}

int64_t MemoryStore::count_sessions_since(std::string_view identity_id,
                                          int64_t since_secs) noexcept {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t since_ms;
  if (since_secs > kMax / 1000) {
    since_ms = kMax;
  } else if (since_secs < kMin / 1000) {
    since_ms = kMin;
  } else {
    since_ms = since_secs * 1000;
  }
  try {
    return conversations::count_active_conversations_since(pool_, identity_id, since_ms);
  } catch (...) {
    return 0;
  }
}

}  // namespace nolva::db::memories
