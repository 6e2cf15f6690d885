#include "agent/definitions/registry.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "agent/definitions/loader.hpp"
#include "log/logging.hpp"
#include "config/dirs.hpp"
#include "util/text.hpp"

namespace nolva::agent::definition::registry {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("agent::definition::registry"); }

// Files of the old wizard flow; their state now lives in the database.
void sweep_legacy_wizard_json_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || name.size() < 7 || !name.starts_with("wizard_") ||
        !name.ends_with(".json")) {
      continue;
    }
    std::error_code rm;
    if (fs::remove(it->path(), rm) && !rm) {
      logger()->info("Swept legacy wizard JSON file (state now lives in DB) path={}",
                     config::path_text(it->path()));
      ++removed;
    } else {
      logger()->warn("Failed to sweep legacy wizard JSON file path={} error={}",
                     config::path_text(it->path()), rm ? rm.message() : "not removed");
    }
  }
  if (removed > 0) {
    logger()->info("Swept legacy wizard JSON files from user_dir dir={} removed_count={}",
                   config::path_text(dir), removed);
  }
}

bool is_lane_promoted_type(const std::string& t) {
  return t.starts_with("rpc.") || t.starts_with("product.") || t.starts_with("internal.") ||
         t.starts_with("approval.");
}

}  // namespace

std::shared_ptr<const AgentDefinitionRegistry> AgentDefinitionRegistry::load(
    const std::vector<fs::path>& user_dirs) {
  std::unordered_map<std::string, AgentDefinition> map;
  for (auto& def : loader::load_builtin_definitions()) {
    logger()->info("Loaded builtin agent definition id={} kind={}", def.id, to_text(def.kind));
    std::string id = def.id;
    map.insert_or_assign(std::move(id), std::move(def));
  }
  std::vector<std::string> dir_texts;
  for (const auto& dir : user_dirs) {
    dir_texts.push_back(config::path_text(dir));
    sweep_legacy_wizard_json_files(dir);
    for (auto& def : loader::load_dir_definitions(dir)) {
      if (def.id.starts_with("wizard_")) {
        logger()->warn(
            "Skipping legacy wizard JSON definition (agent state is now DB-only; file is being "
            "swept on next boot if not already) id={} dir={}",
            def.id, config::path_text(dir));
        continue;
      }
      const bool overriding = map.contains(def.id);
      logger()->info("Loaded user agent definition id={} kind={} dir={} overriding_builtin={}",
                     def.id, to_text(def.kind), config::path_text(dir), overriding);
      std::string id = def.id;
      map.insert_or_assign(std::move(id), std::move(def));
    }
  }
  logger()->info("AgentDefinitionRegistry built total={} user_dirs=[{}]", map.size(),
                 fmt::join(dir_texts, ", "));
  return std::make_shared<const AgentDefinitionRegistry>(std::move(map));
}

const AgentDefinition* AgentDefinitionRegistry::get(std::string_view id) const {
  const auto it = map_.find(std::string(id));
  return it == map_.end() ? nullptr : &it->second;
}

std::vector<const AgentDefinition*> AgentDefinitionRegistry::list() const {
  std::vector<const AgentDefinition*> out;
  out.reserve(map_.size());
  for (const auto& [id, def] : map_) out.push_back(&def);
  return out;
}

std::expected<std::string, std::string> AgentDefinitionRegistry::resolve_prompt(
    const AgentDefinition& def) const {
  return def.resolve_prompt();
}

std::expected<SubAgentEntry, std::string> AgentDefinitionRegistry::to_subagent_entry(
    std::string_view id, std::string identity_id) const {
  const AgentDefinition* def = get(id);
  if (def == nullptr) return std::unexpected(fmt::format("Unknown agent preset: {}", id));
  if (def->kind == AgentKind::Main) {
    return std::unexpected(
        fmt::format("Cannot spawn Main agent definition '{}' as a SubAgent", id));
  }
  auto prompt = resolve_prompt(*def);
  if (!prompt) return std::unexpected(prompt.error());

  SubAgentEntry entry = SubAgentEntry::make(def->kind != AgentKind::OneShot, std::move(identity_id),
                                            def->name, std::move(*prompt));
  entry.description = def->description;
  entry.tools = def->tools;
  entry.skills = def->skills;
  entry.hooks = def->hooks;
  entry.definition_id = def->id;
  entry.config.max_turns = def->runtime.max_turns;
  entry.config.timeout_ms = def->runtime.timeout_ms;
  entry.config.poll_interval_secs = def->runtime.poll_interval_secs;
  entry.config.auto_restart = def->runtime.auto_restart;
  entry.config.worker_count = def->runtime.worker_count;
  entry.config.slot_capacity = def->runtime.slot_capacity;
  entry.config.dispatch_mode =
      def->runtime.is_task_mode() ? DispatchMode::Task : DispatchMode::Conversation;
  entry.config.model_role = def->model.role;

  entry.dispatch_subscriptions = def->subscriptions;
  for (auto& sub : entry.dispatch_subscriptions) {
    const bool promoted =
        std::any_of(sub.task_types.begin(), sub.task_types.end(), is_lane_promoted_type);
    const bool has_agent =
        std::find(sub.lanes.begin(), sub.lanes.end(), DispatchLane::Agent) != sub.lanes.end();
    if (!promoted || has_agent) continue;
    // An empty list stands for the business lane; keep that when adding agent.
    if (sub.lanes.empty()) sub.lanes.push_back(DispatchLane::Business);
    sub.lanes.push_back(DispatchLane::Agent);
  }

  if (def->rpc.enabled) {
    std::vector<std::string> rpc_types;
    for (std::string candidate : {"rpc." + def->id, "rpc." + entry.id}) {
      const bool subscribed =
          std::any_of(def->subscriptions.begin(), def->subscriptions.end(), [&](const auto& s) {
            return std::find(s.task_types.begin(), s.task_types.end(), candidate) !=
                   s.task_types.end();
          });
      const bool kept = std::find(rpc_types.begin(), rpc_types.end(), candidate) != rpc_types.end();
      if (!subscribed && !kept) rpc_types.push_back(std::move(candidate));
    }
    if (!rpc_types.empty()) {
      DispatchSubscription rpc;
      rpc.task_types = std::move(rpc_types);
      rpc.max_concurrent = def->rpc.max_concurrent == 0 ? 1 : def->rpc.max_concurrent;
      rpc.routing_strategy = RoutingStrategy::Exclusive;
      rpc.lanes = {DispatchLane::Agent, DispatchLane::Business};
      entry.dispatch_subscriptions.push_back(std::move(rpc));
    }
  }
  return entry;
}

}  // namespace nolva::agent::definition::registry
