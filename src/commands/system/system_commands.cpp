#include "commands/system/system_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "log/logging.hpp"

namespace nolva::commands::system {

namespace {
constexpr std::string_view kLog = "commands::system";
}

shell::Result<std::string> portal_url(std::string_view base, std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return shell::fail(fmt::format("path must start with '/', got '{}'", path));
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) {
    return shell::fail(
        "platform.portal_base is empty — set NOLVAAI_PLATFORM_PORTAL_BASE or `[platform] "
        "portal_base = …` in config.toml");
  }
  return std::string(base) + std::string(path);
}

shell::Result<std::filesystem::path> confine_to_data_dir(const std::filesystem::path& data_dir,
                                                         std::string_view path) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(data_dir, ec);
  if (ec) return shell::fail(fmt::format("数据目录不可达: {}", ec.message()));
  const auto target = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return shell::fail(fmt::format("文件不存在: {}", path));
  // Component-wise prefix: "/data" holds "/data" and "/data/x", not "/data-x".
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return shell::fail("路径越出数据目录,拒绝打开");
  }
  return target;
}

bool external_url_allowed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme == "mailto") return colon + 1 < url.size();
  if (scheme != "http" && scheme != "https") return false;
  // An address with a host: "//" and at least one character after it.
  const auto rest = url.substr(colon + 1);
  return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

void register_commands(shell::CommandRegistry& registry, SystemSources sources) {
  registry.add_async(
      "get_portal_url", [sources](const shell::CommandCall& c) -> shell::CommandOutcome {
        const std::string path = c.args.string("path");
        if (path.empty() || path.front() != '/') {
          return std::unexpected(fmt::format("path must start with '/', got '{}'", path));
        }
        if (!sources.portal_base)
          return std::unexpected(std::string("configuration is not loaded yet"));
        auto base = sources.portal_base();
        if (!base) return std::unexpected(base.error());
        auto url = portal_url(*base, path);
        if (!url) return std::unexpected(url.error());
        return boost::json::value(*url);
      });

  registry.add_async(
      "open_local_path", [sources](const shell::CommandCall& c) -> shell::CommandOutcome {
        const std::string path = c.args.string("path");
        const auto dir = sources.data_dir ? sources.data_dir() : std::nullopt;
        if (!dir)
          return std::unexpected(std::string("no account is mounted; there is no data directory"));
        auto target = confine_to_data_dir(*dir, path);
        if (!target) return std::unexpected(target.error());
        logging::get(kLog)->info("open_local_path path={}", target->string());
        if (auto r = c.shell.open_with_system(target->string()); !r) {
          return std::unexpected(fmt::format("open '{}': {}", path, r.error()));
        }
        return nullptr;
      });

  registry.add_async("open_external_url", [](const shell::CommandCall& c) -> shell::CommandOutcome {
    const std::string url = c.args.string("url");
    logging::get(kLog)->info("open_external_url url={}", url);
    if (!external_url_allowed(url)) {
      return std::unexpected(
          fmt::format("open '{}': only http, https and mailto addresses can be opened", url));
    }
    if (auto r = c.shell.open_with_system(url); !r) {
      return std::unexpected(fmt::format("open '{}': {}", url, r.error()));
    }
    return nullptr;
  });
}

}  // namespace nolva::commands::system
