#include "agent/definitions/persist.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <system_error>

#include "agent/definitions/json_codecs.hpp"
#include "agent/definitions/user_files.hpp"
#include "config/dirs.hpp"
#include "log/logging.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::agent::blueprint::persist {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("agent::blueprint::persist"); }

// Creates `dir` and its missing parents with mode 0755 (before the umask).
bool create_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_dirs(parent, ec)) return false;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  ec.clear();
  return fs::is_directory(dir, ec);
}

bool probe_writable(const fs::path& dir) {
  const fs::path probe = dir / (".write_probe_" + util::uuid_v4());
  FILE* f = std::fopen(probe.c_str(), "wx");
  if (f == nullptr) return false;
  std::fclose(f);
  std::error_code ec;
  fs::remove(probe, ec);  // a leftover probe has no ".json" and is never loaded
  return true;
}

std::string dirs_text(const std::vector<fs::path>& dirs) {
  std::vector<std::string> t;
  for (const auto& d : dirs) t.push_back(config::path_text(d));
  return fmt::format("[{}]", fmt::join(t, ", "));
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::expected<std::string, std::string> serialize_definition_pretty(
    const definition::AgentDefinition& def) {
  boost::json::value v = def.to_json();
  if (auto* o = v.if_object()) {
    o->erase("sourceDir");
    o->erase("source_dir");
  }
  return util::json::dump_pretty(v);
}

std::expected<fs::path, std::string> write_agent_definition(const definition::AgentDefinition& def,
                                                            const WriteTarget& target) {
  fs::path file;
  if (const auto* exact = std::get_if<ExactPath>(&target)) {
    file = exact->path;
  } else {
    const auto& ud = std::get<UserDirs>(target);
    // The stem comes from a definition id, which a model may have proposed:
    // it must not be able to name a file outside the chosen directory.
    if (!user_files::is_safe_file_stem(ud.stem)) {
      return std::unexpected(fmt::format(
          "definition id '{}' cannot be used as a file name (it must be a single path component)",
          ud.stem));
    }
    if (ud.dirs.empty()) {
      return std::unexpected("config.agents.user_dirs is empty; cannot persist definition");
    }
    std::optional<fs::path> chosen;
    for (const auto& dir : ud.dirs) {
      std::error_code ec;
      if (fs::exists(fs::status(dir, ec))) {
        if (probe_writable(dir)) {
          chosen = dir;
          break;
        }
      } else if (create_dirs(dir, ec)) {
        chosen = dir;
        break;
      }
    }
    if (!chosen) {
      return std::unexpected(
          fmt::format("no writable directory found in user_dirs: {}", dirs_text(ud.dirs)));
    }
    file = *chosen / (ud.stem + ".json");
  }
  auto bytes = serialize_definition_pretty(def);
  if (!bytes) return std::unexpected(bytes.error());
  const fs::path parent = file.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::is_directory(parent, ec) && !create_dirs(parent, ec)) {
    return std::unexpected(
        fmt::format("create parent dir {}: {}", config::path_text(parent), ec.message()));
  }
  try {
    util::write_file_atomic(file, *bytes, 0644);
  } catch (const std::exception& e) {
    return std::unexpected(
        fmt::format("write AgentDefinition JSON to {}: {}", config::path_text(file), e.what()));
  }
  logger()->info("AgentDefinition persisted (overwrite/shadow) agent_id={} path={}", def.id,
                 config::path_text(file));
  return file;
}

std::expected<fs::path, std::string> persist_patched_definition(
    const std::shared_ptr<const definition::AgentDefinitionRegistry>& registry,
    const std::string& id, const patch::SubagentConfigPatch& patch,
    const std::vector<fs::path>& user_dirs) {
  if (!registry) return std::unexpected("AgentDefinitionRegistry not initialized");
  const definition::AgentDefinition* found = nullptr;
  for (const auto* d : registry->list()) {
    if (d->id == id) found = d;
  }
  if (found == nullptr) {
    return std::unexpected(
        fmt::format("AgentDefinition '{}' not found in registry; cannot persist patch", id));
  }
  definition::AgentDefinition copy = *found;
  if (patch.system_prompt)
    copy.system = definition::SystemPromptSpec::inline_text(*patch.system_prompt);
  if (patch.tools) copy.tools = *patch.tools;
  if (patch.task_types) {
    copy.subscriptions.clear();
    for (const auto& t : *patch.task_types) {
      copy.subscriptions.push_back(DispatchSubscription::for_type(t));
    }
  }
  if (patch.runtime) {
    if (patch.runtime->max_turns) copy.runtime.max_turns = *patch.runtime->max_turns;
    if (patch.runtime->timeout_ms) copy.runtime.timeout_ms = *patch.runtime->timeout_ms;
    if (patch.runtime->poll_interval_secs) {
      copy.runtime.poll_interval_secs = patch.runtime->poll_interval_secs;
    }
  }
  std::string stamp = util::rfc3339_utc(util::now_ms());
  if (stamp.ends_with("Z")) stamp = stamp.substr(0, stamp.size() - 1) + "+00:00";
  copy.metadata.insert_or_assign("last_patched_at", stamp);
  copy.metadata.insert_or_assign("last_patched_by", "subagent_config_tool");

  if (!user_files::is_safe_file_stem(id)) {
    return std::unexpected(fmt::format(
        "definition id '{}' cannot be used as a file name (it must be a single path component)",
        id));
  }
  if (copy.source_dir) {
    const fs::path& src = *copy.source_dir;
    for (const auto& dir : user_dirs) {
      if (!same_dir(src, dir)) continue;
      std::error_code ec;
      const fs::path exact = src / (id + ".json");
      if (fs::exists(exact, ec)) return write_agent_definition(copy, ExactPath{exact});
      std::optional<fs::path> best;
      fs::directory_iterator it(src, ec);
      if (!ec) {
        const std::string prefix = id + ".";
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
          if (ec) break;
          const fs::path p = it->path();
          if (p.extension() != ".json") continue;
          const std::string fname = p.filename().string();
          if (!fname.starts_with(prefix)) continue;
          if (!best || fname > best->filename().string()) best = p;
        }
      }
      if (best) return write_agent_definition(copy, ExactPath{*best});
      return write_agent_definition(copy, UserDirs{{src}, id});
    }
  }
  return write_agent_definition(copy, UserDirs{user_dirs, id});
}

}  // namespace nolva::agent::blueprint::persist
