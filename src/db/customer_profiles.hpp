#pragma once

// What an agent learns about a customer it deals with: one profile per
// identity and counterpart (`customer_profiles`), a text of facts, a legacy
// strategy text, and notes (`customer_notes`), plus the two text renderings.
//
// Every operation but the renderings takes one pooled connection of the
// business database for its duration (blocking; run on the blocking pool).
// SQLite failures are thrown as DbError, the store's own refusals as
// StoreError. Stateless besides the pool; cheap to make.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace nolva::db::customer_profiles {

struct CustomerProfile {
  std::string id;  // "cp_" + 8 hex digits
  std::string identity_id;
  std::string partner_agent_id;
  std::string conversation_id;
  std::string partner_name;
  std::string facts;     // "key：value" lines
  std::string playbook;  // legacy strategy text
  std::string created_at;
  std::string updated_at;  // RFC 3339, or SQLite's "YYYY-MM-DD HH:MM:SS" after a change
};

struct CustomerNote {
  std::string id;  // "cn_" + 8 hex digits
  std::string profile_id;
  std::string author;  // "agent", "human", …
  std::string content;
  std::string tags;
  std::string kind;  // "note" or "playbook"
  std::string created_at;
  std::optional<std::string> updated_at;
};

// Trimmed; empty is "note"; "note" and "playbook" exactly; anything else
// throws StoreError "unknown note kind '<kind>', allowed: note | playbook".
std::string normalize_note_kind(std::string_view kind);

// Strategy, facts and notes sections for an agent's prompt (cut to fit).
std::string format_for_prompt(const CustomerProfile& profile,
                              const std::vector<CustomerNote>& notes);
// The whole profile for the user; nothing is cut.
std::string format_full_profile(const CustomerProfile& profile,
                                const std::vector<CustomerNote>& notes);

class CustomerProfileStore {
 public:
  static constexpr std::size_t kPlaybookMaxChars = 600;

  explicit CustomerProfileStore(DbPool pool) : pool_(std::move(pool)) {}

  // By partner agent id, else by conversation id, within the identity. A failing
  // read throws DbError; it is not taken for "no match".
  std::optional<CustomerProfile> find_profile(std::string_view identity_id,
                                              std::string_view partner_agent_id,
                                              std::string_view conversation_id);
  // Lookup and insert in one BEGIN IMMEDIATE transaction, so concurrent calls
  // for one counterpart make one profile. A found profile without a partner
  // agent id adopts the given one.
  CustomerProfile get_or_create(std::string_view identity_id, std::string_view partner_agent_id,
                                std::string_view conversation_id, std::string_view partner_name);
  // Replaces the key's line (moving it to the end). StoreError for an unknown profile.
  void set_fact(std::string_view profile_id, std::string_view key, std::string_view value);
  // True when a line was removed. StoreError for an unknown profile.
  bool remove_fact(std::string_view profile_id, std::string_view key);
  // Keeps the first 600 characters.
  void update_playbook(std::string_view profile_id, std::string_view playbook);
  CustomerNote add_note(std::string_view profile_id, std::string_view author,
                        std::string_view content, std::string_view tags, std::string_view kind);
  // Newest first; unreadable rows are skipped.
  std::vector<CustomerNote> list_notes(std::string_view profile_id,
                                       const std::optional<std::string>& kind, int64_t limit);
  // Only a note of that profile; nothing when none matched.
  std::optional<CustomerNote> update_note(std::string_view profile_id, std::string_view note_id,
                                          std::string_view content, std::string_view tags);
  bool delete_note(std::string_view profile_id, std::string_view note_id);

 private:
  DbPool pool_;
};

}  // namespace nolva::db::customer_profiles
