#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/skills/embedded_tree.hpp"

// The skill library in memory: core documents (protocol texts any agent may
// read) and skills (Markdown guides, one per folder of the embedded bundle,
// with their included sub-documents expanded). Built once; read-only after.
namespace nolva::agent::skills {

struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::string when_to_use;
  std::vector<std::string> tools;
  std::vector<std::string> agents;  // informative; visibility is the agent's whitelist
  std::string body;
  std::vector<std::string> subdocs;  // stems, sorted by bytes
  std::uint32_t version = 1;
};

struct GrepOptions {
  std::optional<std::size_t> limit;
  std::optional<std::size_t> context_lines;
  std::vector<std::string> whitelist;
  std::optional<std::string> scope;
  bool case_sensitive = false;
  bool is_regex = false;
};

struct GrepHit {
  std::string skill_id;
  std::size_t line_no = 0;  // 1-based within the skill's body
  std::string line;
  std::string snippet;
};

// Where the generated host API reference comes from (the pipeline host
// modules); called once at construction, only when a skill asks for it.
using HostApiReference = std::function<std::string()>;

class SkillRegistry {
 public:
  // Never fails: every problem is logged and skipped.
  static SkillRegistry from_tree(const embedded::EmbeddedTree& tree,
                                 const HostApiReference& host_api);
  static SkillRegistry from_embedded();

  bool is_visible_to(std::string_view id, const std::vector<std::string>& whitelist) const;
  std::vector<const Skill*> visible_skills(const std::vector<std::string>& whitelist) const;
  std::string build_index_for(const std::vector<std::string>& whitelist) const;
  std::optional<std::string> render_for_read(std::string_view id) const;
  std::vector<const Skill*> find_parent_skills_of_subdoc(std::string_view stem) const;
  std::expected<std::vector<GrepHit>, std::string> grep(std::string_view pattern,
                                                        const GrepOptions& options) const;

  const std::unordered_map<std::string, Skill>& skills() const { return skills_; }
  // Core documents by file name ("safety-rules.md"), trimmed.
  const std::map<std::string, std::string>& core() const { return core_; }

 private:
  std::unordered_map<std::string, Skill> skills_;
  std::map<std::string, std::string> core_;
};

// Sets the host API reference used by the process-wide registry; call before
// its first use (start-up does, right before tool registration).
void set_host_api_reference(HostApiReference provider);
// The process-wide registry, built on first access; concurrent first users
// wait for the one build.
const SkillRegistry& global();

// Construction steps, exposed for tests.
struct SplitMarkdown {
  std::optional<std::string> front_matter;  // YAML text between the "---" lines
  std::string body;
};
SplitMarkdown split_front_matter(std::string_view text);
std::string expand_includes(std::string_view text, const embedded::EmbeddedTree& tree,
                            std::string_view folder, int depth);
void walk_subdoc_stems(const embedded::EmbeddedTree& tree, std::string_view folder,
                       std::vector<std::string>& out);

}  // namespace nolva::agent::skills
