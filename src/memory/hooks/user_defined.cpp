#include "memory/hooks/user_defined.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "log/logging.hpp"
#include "memory/recall.hpp"
#include "memory/unicode.hpp"
#include "runtime/race.hpp"
#include "util/json_repair.hpp"

namespace nolva::memory::hooks {

namespace {

auto log() { return logging::get("agent::hooks::user_defined"); }

std::optional<HookDef> read_def(const std::string& text) {
  try {
    const auto table = ::toml::parse(text);
    const auto name = table["name"].value<std::string>();
    const auto instruction = table["instruction"].value<std::string>();
    if (!name || !instruction || !table["name"].is_string() || !table["instruction"].is_string()) {
      return std::nullopt;
    }
    HookDef def{*name, *instruction, 0};
    if (const auto node = table["min_messages"]; node) {
      const auto n = node.value<std::int64_t>();
      if (!node.is_integer() || !n || *n < 0) return std::nullopt;
      def.min_messages = static_cast<std::uint64_t>(*n);
    }
    return def;
  } catch (const ::toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string judge_prompt(std::string_view name, std::string_view instruction,
                         std::string_view conversation) {
  return fmt::format(
      "You are a post-turn validator hook named '{}'.\n\n## Hook Instruction\n{}\n\n## Recent "
      "Conversation\n{}\n\nEvaluate the conversation against the instruction above.\nIf there's a "
      "blocking issue, return JSON: {{\"blocked\": true, \"error\": \"description\"}}\nIf "
      "everything is fine, return: {{\"blocked\": false}}",
      name, instruction, conversation);
}

std::optional<std::string> parse_hook_response(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->as_object();
  const auto* blocked = o.if_contains("blocked");
  if (!blocked || !blocked->is_bool()) return std::nullopt;
  const auto* error = o.if_contains("error");
  if (error && !error->is_string() && !error->is_null()) return std::nullopt;
  if (!blocked->as_bool()) return std::nullopt;
  if (error && error->is_string()) return std::string(error->as_string());
  return std::string(kDefaultReason);
}

boost::asio::awaitable<std::optional<std::string>> UserDefinedHook::execute(
    const agent::hooks::PostTurnContextCompat& ctx) {
  if (ctx.messages.size() < def_.min_messages || !model_) co_return std::nullopt;
  const std::size_t first =
      ctx.messages.size() > kRecentMessages ? ctx.messages.size() - kRecentMessages : 0;
  std::vector<std::string> texts;
  for (std::size_t i = first; i < ctx.messages.size(); ++i) {
    if (const auto* t = recall::first_text(ctx.messages[i])) texts.push_back(*t);
  }
  const std::string joined = fmt::format("{}", fmt::join(texts, "\n"));
  if (joined.empty()) co_return std::nullopt;
  std::vector<llm::types::Message> request;
  request.push_back(llm::types::Message::system(judge_prompt(def_.name, def_.instruction, joined)));
  llm::types::InferenceConfig config;
  config.temperature = 0.0f;
  config.max_tokens = 256;
  auto call = model_->send("Assist", request, config);
  auto answer = co_await runtime::with_timeout(kJudgeBound, std::move(call));
  if (!answer || !*answer) {
    const std::string error =
        answer ? std::string((*answer).error().what()) : std::string("timed out");
    log()->warn("UserDefinedHook LLM call failed hook={} error={}", def_.name, error);
    co_return std::nullopt;
  }
  const std::string_view text = unicode::trim((**answer).content);
  auto reason = parse_hook_response(text);
  if (!reason) {
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
      reason = parse_hook_response(text.substr(open, close - open + 1));
    }
  }
  if (!reason) co_return std::nullopt;
  log()->info("UserDefinedHook blocked hook={} error={}", def_.name, *reason);
  co_return reason;
}

std::vector<std::unique_ptr<agent::hooks::PostTurnHookCompat>> load_user_hooks(
    const std::filesystem::path& dir, std::shared_ptr<agent::runner::TurnModel> model) {
  std::vector<std::unique_ptr<agent::hooks::PostTurnHookCompat>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    if (path.extension() != ".toml") continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      log()->warn("Failed to read hook file path={} error={}", path.string(),
                  std::strerror(errno));
      continue;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto def = read_def(text.str());
    if (!def) continue;
    log()->info("Loaded user-defined hook hook={} path={}", def->name, path.string());
    out.push_back(std::make_unique<UserDefinedHook>(std::move(*def), model));
  }
  return out;
}

}  // namespace nolva::memory::hooks
