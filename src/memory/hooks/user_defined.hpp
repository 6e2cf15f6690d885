#pragma once

// Per-turn validator hooks the user adds without changing the program: every "*.toml" file
// of a folder (`~/.nolvaai/hooks`) defines one by `name`, `instruction` and an optional
// `min_messages`. After a completed turn of an agent that binds the name, a model judges
// the recent conversation against the instruction; a blocking issue is the hook's feedback.
// The judge's call is bounded like every per-turn model call; a failed or late call passes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hooks/types.hpp"
#include "agent/run/model.hpp"

namespace nolva::memory::hooks {

inline constexpr auto kJudgeBound = std::chrono::seconds(15);
inline constexpr std::size_t kRecentMessages = 10;
inline constexpr std::string_view kDefaultReason = "Blocked by hook";

struct HookDef {
  std::string name;
  std::string instruction;
  std::uint64_t min_messages = 0;
};

class UserDefinedHook final : public agent::hooks::PostTurnHookCompat {
 public:
  UserDefinedHook(HookDef def, std::shared_ptr<agent::runner::TurnModel> model)
      : def_(std::move(def)), model_(std::move(model)) {}
  std::string name() const override { return def_.name; }
  bool is_blocking() const override { return true; }
  boost::asio::awaitable<std::optional<std::string>> execute(
      const agent::hooks::PostTurnContextCompat& ctx) override;

 private:
  HookDef def_;
  std::shared_ptr<agent::runner::TurnModel> model_;
};

// The judge prompt of a hook over the joined recent conversation.
std::string judge_prompt(std::string_view name, std::string_view instruction,
                         std::string_view conversation);
// The refusal reason of a verdict {"blocked": true, "error": …}; nothing otherwise.
std::optional<std::string> parse_hook_response(std::string_view text);
// The hooks of the folder's "*.toml" files, in listing order; none when it cannot be read.
std::vector<std::unique_ptr<agent::hooks::PostTurnHookCompat>> load_user_hooks(
    const std::filesystem::path& dir, std::shared_ptr<agent::runner::TurnModel> model);

}  // namespace nolva::memory::hooks
