#pragma once

// Who is making a model or tool call. Travels as an explicit argument (coroutines hop
// threads, so nothing here lives in a thread-local): the code that runs an agent or a
// background job builds one and hands it down to the LLM service and the tool dispatch.

#include <optional>
#include <string>

namespace nolva::observability {

struct CallerContext {
  // "main", "subagent", "fork", "memory", "spec_compose", "rag", … stored as given.
  std::string caller_kind = "unknown";
  std::optional<std::string> agent_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> origin_conversation_id;
  // The account the call works for; its record goes to that account's database only.
  // Empty: the account mounted when the call opened.
  std::string account_id;

  // No caller scope: kind "unknown", no identifiers.
  static CallerContext unknown() { return {}; }
};

}  // namespace nolva::observability
