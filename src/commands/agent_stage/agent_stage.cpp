#include "commands/agent_stage/agent_stage.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

#include "log/logging.hpp"

namespace nolva::commands::agent_stage {

namespace {

constexpr std::string_view kLog = "commands::agent_stage";

std::mutex g_bridge_mu;
std::function<std::optional<TabPinner>()> g_bridge;

std::optional<int32_t> as_i32(const boost::json::value& v) {
  if (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX) {
    return int32_t(v.get_int64());
  }
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT32_MAX)) return int32_t(v.get_uint64());
  return std::nullopt;
}

// Saturating conversion; not-a-number gives 0.
int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

shell::Placement apply_placement(shell::WindowSpec& spec, shell::Placement p) {
  spec.placement = p;
  return p;
}

// Show, unminimize and focus an existing window, stopping at the first failure.
shell::Result<> bring_forward(shell::Shell& sh, std::string_view label) {
  if (auto r = sh.show(label); !r) return r;
  if (auto r = sh.unminimize(label); !r) return r;
  return sh.set_focus(label);
}

shell::CommandOutcome close_window(shell::Shell& sh, std::string_view label,
                                   std::string_view log_line) {
  if (!sh.has_window(label)) return nullptr;
  if (auto pos = sh.outer_position(label)) remember_position(sh, label, pos->x, pos->y);
  logging::get(kLog)->debug("{}", log_line);
  if (auto r = sh.request_close(label); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

std::optional<SavedPosition> parse_saved_position(std::string_view text) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  if (v.is_object()) {
    const auto* x = v.get_object().if_contains("x");
    const auto* y = v.get_object().if_contains("y");
    if (!x || !y) return std::nullopt;
    auto xi = as_i32(*x), yi = as_i32(*y);
    if (!xi || !yi) return std::nullopt;
    return SavedPosition{*xi, *yi};
  }
  if (v.is_array() && v.get_array().size() == 2) {
    auto xi = as_i32(v.get_array()[0]), yi = as_i32(v.get_array()[1]);
    if (!xi || !yi) return std::nullopt;
    return SavedPosition{*xi, *yi};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> position_file(shell::Shell& sh, std::string_view label) {
  std::string_view name;
  if (label == shell::kAgentStageWindow) {
    name = "agent-stage-window.json";
  } else if (label == shell::kBrowserPopoutWindow) {
    name = "browser-popout-window.json";
  } else {
    return std::nullopt;
  }
  auto dir = sh.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

void remember_position(shell::Shell& sh, std::string_view label, int32_t x, int32_t y) {
  const auto file = position_file(sh, label);
  if (!file) return;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return;
  const std::string text = fmt::format(R"({{"x":{},"y":{}}})", x, y);
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    logging::get(kLog)->debug(
        "failed to remember auxiliary window position error={} window_label={}", "write failed",
        label);
  }
}

shell::Placement fit_to_monitors(SavedPosition saved,
                                 const shell::Result<std::vector<shell::Monitor>>& monitors,
                                 double width, double height) {
  using K = shell::Placement::Kind;
  if (!monitors || monitors->empty()) return {K::Center};
  const int64_t x = saved.x, y = saved.y;
  const shell::Monitor* on = nullptr;
  for (const auto& m : *monitors) {
    if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) {
      on = &m;
      break;
    }
  }
  if (!on) return {K::Center};
  const double scale = std::max(on->scale, 0.1);
  const int64_t w = saturate(std::ceil(width * scale));
  const int64_t h = saturate(std::ceil(height * scale));
  const int64_t right = std::max(on->x + on->width - w, on->x);
  const int64_t bottom = std::max(on->y + on->height - h, on->y);
  return {K::At, double(std::min(x, right)) / scale, double(std::min(y, bottom)) / scale};
}

shell::Placement restored_position(shell::Shell& sh, std::string_view label, double width,
                                   double height) {
  const auto file = position_file(sh, label);
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto saved = parse_saved_position(text);
  if (!saved) return {};
  return fit_to_monitors(*saved, sh.monitors(), width, height);
}

void set_browser_bridge(std::function<std::optional<TabPinner>()> bridge) {
  std::lock_guard lock(g_bridge_mu);
  g_bridge = std::move(bridge);
}

namespace {
// Both auxiliary windows: undecorated, resizable, above other windows, on every
// workspace and out of the taskbar.
shell::WindowSpec auxiliary_spec(std::string_view label, std::string url, std::string title,
                                 double width, double height, double min_width, double min_height) {
  shell::WindowSpec s;
  s.label = std::string(label);
  s.url = std::move(url);
  s.title = std::move(title);
  s.width = width;
  s.height = height;
  s.min_width = min_width;
  s.min_height = min_height;
  s.resizable = true;
  s.decorations = false;
  s.always_on_top = true;
  s.all_workspaces = true;
  s.skip_taskbar = true;
  return s;
}
}  // namespace

shell::WindowSpec agent_stage_spec() {
  return auxiliary_spec(shell::kAgentStageWindow, "index.html#/agent-stage", "Agent Stage", 380,
                        320, 310, 220);
}

shell::WindowSpec browser_popout_spec(std::optional<int64_t> tab_id) {
  std::string url = "index.html#/browser-popout";
  if (tab_id) url += fmt::format("?tab_id={}", *tab_id);
  return auxiliary_spec(shell::kBrowserPopoutWindow, std::move(url), "内置浏览器", 820, 680, 520,
                        400);
}

void register_commands(shell::CommandRegistry& registry) {
  registry.add_sync(
      "open_agent_stage_window", [](const shell::CommandCall& c) -> shell::CommandOutcome {
        auto& sh = c.shell;
        if (sh.has_window(shell::kAgentStageWindow)) {
          if (auto r = bring_forward(sh, shell::kAgentStageWindow); !r)
            return std::unexpected(r.error());
          logging::get(kLog)->debug("focused existing Agent Stage window");
          return nullptr;
        }
        auto spec = agent_stage_spec();
        apply_placement(spec, restored_position(sh, spec.label, 380, 320));
        if (auto r = sh.create_window(spec); !r) {
          return std::unexpected(fmt::format("create Agent Stage window: {}", r.error()));
        }
        logging::get(kLog)->info("opened Agent Stage window");
        return nullptr;
      });

  registry.add_sync("close_agent_stage_window", [](const shell::CommandCall& c) {
    return close_window(c.shell, shell::kAgentStageWindow, "closing Agent Stage window");
  });

  registry.add_sync(
      "open_browser_popout_window", [](const shell::CommandCall& c) -> shell::CommandOutcome {
        auto& sh = c.shell;
        const auto tab_id = c.args.opt_integer("tabId");
        const std::string tab_field = tab_id ? fmt::format("{}", *tab_id) : "none";
        if (sh.has_window(shell::kBrowserPopoutWindow)) {
          if (auto r = bring_forward(sh, shell::kBrowserPopoutWindow); !r) {
            return std::unexpected(r.error());
          }
          const boost::json::object payload{
              {"tab_id", tab_id ? boost::json::value(*tab_id) : boost::json::value(nullptr)}};
          if (auto r = sh.emit_all("browser-popout-select", payload); !r) {
            return std::unexpected(r.error());
          }
          logging::get(kLog)->debug("focused existing browser popout window tab_id={}",
                                          tab_field);
          return nullptr;
        }
        auto spec = browser_popout_spec(tab_id);
        apply_placement(spec, restored_position(sh, spec.label, 820, 680));
        if (auto r = sh.create_window(spec); !r) {
          return std::unexpected(fmt::format("create browser popout window: {}", r.error()));
        }
        logging::get(kLog)->info("opened browser popout window tab_id={}", tab_field);
        return nullptr;
      });

  registry.add_sync("close_browser_popout_window", [](const shell::CommandCall& c) {
    return close_window(c.shell, shell::kBrowserPopoutWindow, "closing browser popout window");
  });

  registry.add_async("agent_stage_select_tab",
                     [](const shell::CommandCall& c) -> shell::CommandOutcome {
                       const int64_t tab_id = c.args.integer("tabId");
                       std::function<std::optional<TabPinner>()> bridge;
                       {
                         std::lock_guard lock(g_bridge_mu);
                         bridge = g_bridge;
                       }
                       std::optional<TabPinner> pin = bridge ? bridge() : std::nullopt;
                       if (!pin) return std::unexpected(std::string("browser bridge not running"));
                       if (auto r = (*pin)(tab_id); !r) return std::unexpected(r.error());
                       if (auto r = c.shell.emit_to(shell::kMainWindow, "agent-stage-pin",
                                                    boost::json::object{{"tab_id", tab_id}});
                           !r) {
                         return std::unexpected(r.error());
                       }
                       return nullptr;
                     });
}

}  // namespace nolva::commands::agent_stage
