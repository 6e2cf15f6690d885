#pragma once

// The fixed texts that tell an agent how its long-term memory works: the full section of
// the main agent's system prompt and the shorter one of a sub-agent's. The recalled
// memories themselves follow separately under "## 相关记忆". Pure functions; this unit is
// a library of its own so the prompt builders can use it without the memory subsystem.

#include <string>

namespace nolva::memory::prompts {

std::string build_memory_types_section();
std::string build_memory_prompt_section();
std::string build_subagent_memory_prompt(bool include_details);

}  // namespace nolva::memory::prompts
