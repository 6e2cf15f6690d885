#pragma once

// `skill_ops`: the read-only front end of the skill library. It applies the run's skill
// whitelist (metadata "skills"), routes sub-document paths to their parent skill, caps
// very large skills and explains every refusal. Offered to every agent whatever its tool
// whitelist says; the skill whitelist still decides what it shows.

#include <optional>
#include <string>
#include <vector>

#include "agent/skills/skill_registry.hpp"
#include "agent/tools/tool.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::meta {

struct SkillItem {
  enum class Op : std::uint8_t { List, Read, Grep, Show };
  Op op = Op::List;
  std::string skill_id;  // read
  std::string pattern;   // grep
  std::optional<std::string> scope;
  std::optional<bool> case_sensitive;
  std::optional<bool> is_regex;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> context_lines;
  std::string id;  // show
  std::optional<std::uint64_t> window;
};

// The run's skill whitelist: the text elements of metadata "skills" when it is an array.
std::vector<std::string> skill_whitelist(const types::AgentContext& ctx);

// A rendering over 30,000 bytes cut at its sub-document table or an early heading, with
// a notice listing the sub-document ids to read instead.
std::string cap_skill_rendering(const skills::Skill* skill, std::string rendered);

class SkillOps : public Tool {
 public:
  explicit SkillOps(const skills::SkillRegistry& registry = skills::global())
      : registry_(registry) {}

  std::string name() const override { return "skill_ops"; }
  std::string display_name() const override { return "技能加载"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::ReadOnly; }
  boost::json::value parameters_schema() const override;
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

  // One item's section, or its refusal text.
  std::expected<std::string, std::string> run_item(const SkillItem& item,
                                                   const std::vector<std::string>& whitelist) const;

 private:
  std::string list(const std::vector<std::string>& whitelist) const;
  std::expected<std::string, std::string> read(const std::string& id,
                                               const std::vector<std::string>& whitelist) const;
  std::expected<std::string, std::string> grep(const SkillItem& item,
                                               const std::vector<std::string>& whitelist) const;
  std::expected<std::string, std::string> show(const SkillItem& item,
                                               const std::vector<std::string>& whitelist) const;

  const skills::SkillRegistry& registry_;
};

}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {
template <>
struct Codec<agent::tools::meta::SkillItem> {
  static std::string expecting() { return "a skill_ops item"; }
  static void read(const bj::value& v, agent::tools::meta::SkillItem& out, Reader& r);
};
}  // namespace nolva::util::json
