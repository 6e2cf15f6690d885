#pragma once

// The per-turn hook "extract_memories": after each completed turn of an agent that lists
// it, it hands a copy of the turn's context to the extraction service on a background
// task of the account and returns at once. The tasks are children of the account's token
// and counted in its task group, so none outlives the account.

#include <memory>
#include <optional>
#include <string>

#include "agent/hooks/types.hpp"
#include "memory/extraction.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task_group.hpp"

namespace nolva::memory {

class ExtractMemoriesHook final : public agent::hooks::PostTurnHookCompat {
 public:
  ExtractMemoriesHook(std::shared_ptr<extraction::ExtractMemoriesService> service,
                      runtime::CancellationToken token, std::shared_ptr<runtime::TaskGroup> tasks)
      : service_(std::move(service)), token_(std::move(token)), tasks_(std::move(tasks)) {}

  std::string name() const override { return "extract_memories"; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat& ctx) override;

 private:
  std::shared_ptr<extraction::ExtractMemoriesService> service_;
  runtime::CancellationToken token_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
};

}  // namespace nolva::memory
