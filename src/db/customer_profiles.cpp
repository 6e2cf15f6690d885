#include "db/customer_profiles.hpp"

#include <fmt/format.h>

#include "db/row_read.hpp"
#include "db/store_error.hpp"
#include "db/text_cut.hpp"
#include "db/timestamps.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace nolva::db::customer_profiles {

namespace {

constexpr std::string_view kFactSep = "\xef\xbc\x9a";  // "：" U+FF1A
constexpr std::string_view kBullet = "\xe2\x80\xa2";   // "•" U+2022

constexpr std::string_view kProfileColumns =
    "id, identity_id, partner_agent_id, conversation_id, partner_name, facts, playbook, "
    "created_at, updated_at";
constexpr std::string_view kNoteColumns =
    "id, profile_id, author, content, tags, kind, created_at, updated_at";

std::string short_id(std::string_view prefix) {
  return std::string(prefix) + util::uuid_v4().substr(0, 8);
}

CustomerProfile row_to_profile(const Statement& st) {
  auto col = [&](int i) { return st.is_null(i) ? std::string() : st.column_text(i); };
  return CustomerProfile{col(0), col(1), col(2), col(3), col(4), col(5), col(6), col(7), col(8)};
}

std::optional<CustomerNote> row_to_note(const Statement& st) {
  for (int i = 0; i < 7; ++i) {
    if (st.is_null(i)) return std::nullopt;
  }
  return CustomerNote{st.column_text(0), st.column_text(1),    st.column_text(2),
                      st.column_text(3), st.column_text(4),    st.column_text(5),
                      st.column_text(6), st.column_opt_text(7)};
}

std::optional<CustomerProfile> find_on(Connection& conn, std::string_view identity_id,
                                       std::string_view partner_agent_id,
                                       std::string_view conversation_id) {
  auto first = [&](std::string_view column, std::string_view value) {
    try {
      return rows::query_one(conn,
                             fmt::format("SELECT {} FROM customer_profiles WHERE {} = ?1 "
                                         "AND identity_id = ?2 LIMIT 1",
                                         kProfileColumns, column),
                             row_to_profile, value, identity_id);
    } catch (const std::exception&) {
      return std::optional<CustomerProfile>();
    }
  };
  if (!partner_agent_id.empty()) {
    if (auto p = first("partner_agent_id", partner_agent_id)) return p;
  }
  if (!conversation_id.empty()) return first("conversation_id", conversation_id);
  return std::nullopt;
}

// Lines split at "\n" (a "\r" before it dropped, no line after a final "\n"),
// empty ones left out.
std::vector<std::string_view> fact_lines(std::string_view facts) {
  std::vector<std::string_view> out;
  while (!facts.empty()) {
    const auto nl = facts.find('\n');
    std::string_view line = facts.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    facts.remove_prefix(nl + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string read_facts(Connection& conn, std::string_view profile_id) {
  auto st = conn.prepare("SELECT facts FROM customer_profiles WHERE id = ?1");
  st.bind_all(profile_id);
  if (!st.step())
    throw StoreError(ErrorKind::NotFound,
                     fmt::format("customer profile not found: {}", profile_id));
  return st.is_null(0) ? std::string() : st.column_text(0);
}

void write_facts(Connection& conn, std::string_view profile_id, const std::string& facts) {
  conn.execute(
      "UPDATE customer_profiles SET facts = ?1, updated_at = datetime('now') WHERE id = ?2", facts,
      profile_id);
}

std::string note_line(const CustomerNote& n) {
  return fmt::format("{} [{}] {}{}{}  ({})", kBullet, n.id, n.content,
                     n.tags.empty() ? std::string() : fmt::format(" [{}]", n.tags),
                     n.author == "human" ? " [人工]" : "", n.created_at);
}

}  // namespace

std::string normalize_note_kind(std::string_view kind) {
  const std::string k = std::string(util::trim(kind));
  if (k.empty() || k == "note") return "note";
  if (k == "playbook") return "playbook";
  throw StoreError(ErrorKind::InvalidInput,
                   fmt::format("unknown note kind '{}', allowed: note | playbook", k));
}

std::optional<CustomerProfile> CustomerProfileStore::find_profile(
    std::string_view identity_id, std::string_view partner_agent_id,
    std::string_view conversation_id) {
  auto conn = pool_.get();
  return find_on(*conn, identity_id, partner_agent_id, conversation_id);
}

CustomerProfile CustomerProfileStore::get_or_create(std::string_view identity_id,
                                                    std::string_view partner_agent_id,
                                                    std::string_view conversation_id,
                                                    std::string_view partner_name) {
  auto conn = pool_.get();
  Transaction tx(*conn);
  if (auto found = find_on(*conn, identity_id, partner_agent_id, conversation_id)) {
    if (!partner_agent_id.empty() && found->partner_agent_id.empty()) {
      try {
        conn->execute(
            "UPDATE customer_profiles SET partner_agent_id = ?1, updated_at = datetime('now') "
            "WHERE id = ?2",
            partner_agent_id, found->id);
        found->partner_agent_id = partner_agent_id;
      } catch (const DbError&) {
        // Adoption is a convenience; the profile is still the right one.
      }
    }
    tx.commit();
    return *found;
  }
  const std::string now = rfc3339_now();
  CustomerProfile p{{},
                    std::string(identity_id),
                    std::string(partner_agent_id),
                    std::string(conversation_id),
                    std::string(partner_name),
                    {},
                    {},
                    now,
                    now};
  p.id = insert_with_fresh_id([] { return short_id("cp_"); },
                              [&](const std::string& id) {
                                conn->execute(
                                    "INSERT INTO customer_profiles (id, identity_id, "
                                    "partner_agent_id, conversation_id, partner_name, facts, "
                                    "playbook, created_at, updated_at) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, '', '', ?6, ?6)",
                                    id, identity_id, partner_agent_id, conversation_id,
                                    partner_name, now);
                              });
  tx.commit();
  return p;
}

void CustomerProfileStore::set_fact(std::string_view profile_id, std::string_view key,
                                    std::string_view value) {
  auto conn = pool_.get();
  Transaction tx(*conn);
  const std::string facts = read_facts(*conn, profile_id);
  const std::string prefix = fmt::format("{}{}", key, kFactSep);
  std::vector<std::string> kept;
  for (auto line : fact_lines(facts)) {
    if (!line.starts_with(prefix)) kept.emplace_back(line);
  }
  kept.push_back(fmt::format("{}{}{}", key, kFactSep, value));
  write_facts(*conn, profile_id, join(kept, "\n"));
  tx.commit();
}

bool CustomerProfileStore::remove_fact(std::string_view profile_id, std::string_view key) {
  auto conn = pool_.get();
  Transaction tx(*conn);
  const std::string facts = read_facts(*conn, profile_id);
  const std::string prefix = fmt::format("{}{}", key, kFactSep);
  const auto lines = fact_lines(facts);
  std::vector<std::string> kept;
  for (auto line : lines) {
    if (!line.starts_with(prefix)) kept.emplace_back(line);
  }
  if (kept.size() == lines.size()) return false;  // the transaction rolls back, nothing written
  write_facts(*conn, profile_id, join(kept, "\n"));
  tx.commit();
  return true;
}

void CustomerProfileStore::update_playbook(std::string_view profile_id, std::string_view playbook) {
  pool_.get()->execute(
      "UPDATE customer_profiles SET playbook = ?1, updated_at = datetime('now') WHERE id = ?2",
      first_chars(playbook, kPlaybookMaxChars), profile_id);
}

CustomerNote CustomerProfileStore::add_note(std::string_view profile_id, std::string_view author,
                                            std::string_view content, std::string_view tags,
                                            std::string_view kind) {
  CustomerNote n;
  n.kind = normalize_note_kind(kind);
  n.created_at = rfc3339_now();
  auto conn = pool_.get();
  n.id = insert_with_fresh_id([] { return short_id("cn_"); },
                              [&](const std::string& id) {
                                conn->execute(
                                    "INSERT INTO customer_notes (id, profile_id, author, content, "
                                    "tags, kind, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                    id, profile_id, author, content, tags, n.kind, n.created_at);
                              });
  n.profile_id = profile_id;
  n.author = author;
  n.content = content;
  n.tags = tags;
  return n;
}

std::vector<CustomerNote> CustomerProfileStore::list_notes(std::string_view profile_id,
                                                           const std::optional<std::string>& kind,
                                                           int64_t limit) {
  std::optional<std::string> wanted;
  if (kind) wanted = normalize_note_kind(*kind);
  auto conn = pool_.get();
  auto st = conn->prepare(fmt::format(
      "SELECT {} FROM customer_notes WHERE profile_id = ?1 AND (?2 IS NULL OR kind = ?2) "
      "ORDER BY created_at DESC LIMIT ?3",
      kNoteColumns));
  st.bind_all(profile_id, wanted, limit);
  std::vector<CustomerNote> out;
  while (st.step()) {
    if (auto n = row_to_note(st)) out.push_back(std::move(*n));
  }
  return out;
}

std::optional<CustomerNote> CustomerProfileStore::update_note(std::string_view profile_id,
                                                              std::string_view note_id,
                                                              std::string_view content,
                                                              std::string_view tags) {
  auto conn = pool_.get();
  const int64_t changed = conn->execute(
      "UPDATE customer_notes SET content = ?1, tags = ?2, updated_at = ?3 "
      "WHERE id = ?4 AND profile_id = ?5",
      content, tags, rfc3339_now(), note_id, profile_id);
  if (changed == 0) return std::nullopt;
  auto st = conn->prepare(fmt::format("SELECT {} FROM customer_notes WHERE id = ?1", kNoteColumns));
  st.bind_all(note_id);
  if (!st.step())
    throw StoreError(ErrorKind::NotFound, fmt::format("customer note not found: {}", note_id));
  auto n = row_to_note(st);
  if (!n) throw DbError("Invalid column type Null in customer_notes row");
  return n;
}

bool CustomerProfileStore::delete_note(std::string_view profile_id, std::string_view note_id) {
  return pool_.get()->execute("DELETE FROM customer_notes WHERE id = ?1 AND profile_id = ?2",
                              note_id, profile_id) > 0;
}

std::string format_for_prompt(const CustomerProfile& profile,
                              const std::vector<CustomerNote>& notes) {
  std::vector<const CustomerNote*> playbooks, others;
  for (const auto& n : notes) (n.kind == "playbook" ? playbooks : others).push_back(&n);
  std::vector<std::string> sections;
  if (!profile.playbook.empty() || !playbooks.empty()) {
    std::string s = "[应对策略]";
    if (!profile.playbook.empty()) {
      s += fmt::format("\n{} {}", kBullet, first_chars(profile.playbook, 600));
    }
    for (std::size_t i = 0; i < playbooks.size() && i < 8; ++i) {
      const auto& n = *playbooks[i];
      s += fmt::format("\n{} {}{}", kBullet, first_chars(n.content, 200),
                       n.tags.empty() ? std::string() : fmt::format(" [{}]", n.tags));
    }
    sections.push_back(std::move(s));
  }
  if (!profile.facts.empty()) {
    std::vector<std::string> lines;
    for (auto l : fact_lines(profile.facts)) lines.emplace_back(l);
    sections.push_back("[画像] " + first_chars(join(lines, " | "), 200));
  }
  if (!others.empty()) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < others.size() && i < 3; ++i) {
      parts.push_back(first_chars(others[i]->content, 100));
    }
    sections.push_back("[备注] " + first_chars(join(parts, " | "), 300));
  }
  return join(sections, "\n");
}

std::string format_full_profile(const CustomerProfile& profile,
                                const std::vector<CustomerNote>& notes) {
  std::vector<const CustomerNote*> playbooks, others;
  for (const auto& n : notes) (n.kind == "playbook" ? playbooks : others).push_back(&n);
  std::vector<std::string> pieces;
  pieces.push_back(
      fmt::format("客户: {}", profile.partner_name.empty() ? "(未知)" : profile.partner_name));
  pieces.push_back("\n--- 画像特征 ---\n" + (profile.facts.empty() ? "(无)" : profile.facts));
  if (!profile.playbook.empty() || !playbooks.empty()) {
    pieces.emplace_back("\n--- 应对策略 ---");
    if (!profile.playbook.empty()) {
      pieces.push_back(fmt::format("{} [legacy] {}", kBullet, profile.playbook));
    }
    for (const auto* n : playbooks) pieces.push_back(note_line(*n));
  }
  if (others.empty()) {
    pieces.emplace_back("\n--- 备注记录 ---\n(无)");
  } else {
    pieces.emplace_back("\n--- 备注记录 ---");
    for (const auto* n : others) pieces.push_back(note_line(*n));
  }
  return join(pieces, "\n");
}

}  // namespace nolva::db::customer_profiles
