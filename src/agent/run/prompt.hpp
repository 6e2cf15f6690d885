#pragma once

// The system prompt of every model call of a run: fixed texts, the agent's role, the
// tools of the turn, the skill library, the memory system, the project and the locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::agent::definition::registry {
class AgentDefinitionRegistry;
}

namespace nolva::agent::prompt {

enum class PromptSeg : std::uint8_t { System, Skills, Memory };

struct SegmentStat {
  std::string label;
  std::uint64_t tokens = 0;
  PromptSeg kind = PromptSeg::System;
};

struct PromptStats {
  std::vector<SegmentStat> segments;  // present segments, in prompt order
  std::uint64_t system = 0;
  std::uint64_t skills = 0;
  std::uint64_t memory = 0;
};

struct PromptInputs {
  std::string_view locale;
  const std::vector<std::string>& tool_names;
  std::optional<std::string> merchant_info;
  std::optional<std::string> memories;
  const definition::registry::AgentDefinitionRegistry* definitions = nullptr;
  std::optional<std::vector<std::string>> skill_filter;
  std::optional<std::string> project_memory;
  std::optional<std::string> project_context;
};

struct BuiltPrompt {
  std::string text;
  PromptStats stats;
};

// The main agent's prompt and its per-segment size breakdown (bytes ÷ 3 per segment).
BuiltPrompt build_system_prompt_with_stats(const PromptInputs& in);

// The shorter prompt of a resident sub-agent.
std::string build_subagent_system_prompt(std::string_view role_desc, bool memory_flag,
                                         const std::optional<std::string>& memories,
                                         const std::optional<std::string>& extra_instructions,
                                         std::string_view locale,
                                         const std::optional<std::vector<std::string>>& skills);

// The role of the first definition of kind "main", else the fixed fallback role.
std::string resolve_role_desc(const definition::registry::AgentDefinitionRegistry* definitions);

// The answer-language sentence for a locale ("en"/"en-US", "ja"/"ja-JP", else Chinese).
std::string_view language_sentence(std::string_view locale);

}  // namespace nolva::agent::prompt
