#include "menu/menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/logging.hpp"
#include "shell/args.hpp"
#include "util/json_record.hpp"

namespace nolva::menu {

namespace {

constexpr std::string_view kLog = "menu";

std::atomic<int32_t> g_zoom{100};

std::mutex& state_mutex() {
  static std::mutex mu;
  return mu;
}
MenuState& state() {
  static MenuState s;
  return s;
}

std::mutex g_log_dir_mu;
std::function<std::filesystem::path()> g_log_dir;

using boost::json::object;
using boost::json::value;

[[noreturn]] void wrong(const value& v, std::string_view expected) {
  throw std::invalid_argument(util::json::invalid_type(v, expected));
}

const value& field(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) throw std::invalid_argument(fmt::format("missing field `{}`", key));
  return *v;
}

std::string text_field(const object& o, std::string_view key) {
  const auto& v = field(o, key);
  if (!v.is_string()) wrong(v, "a string");
  return std::string(v.get_string());
}

bool bool_field(const object& o, std::string_view key) {
  const auto& v = field(o, key);
  if (!v.is_bool()) wrong(v, "a boolean");
  return v.get_bool();
}

template <class T, class F>
std::optional<std::vector<T>> list(const object& o, std::string_view key, F read) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) wrong(*v, "a sequence");
  std::vector<T> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) wrong(e, "a map");
    out.push_back(read(e.get_object()));
  }
  return out;
}

}  // namespace

MenuSyncPayload parse_menu_sync_payload(const object& o) {
  MenuSyncPayload p;
  p.modules = list<NavModule>(o, "modules", [](const object& e) {
    return NavModule{text_field(e, "label"), text_field(e, "path")};
  });
  p.recent_chats = list<RecentChat>(o, "recentChats", [](const object& e) {
    return RecentChat{text_field(e, "id"), text_field(e, "title")};
  });
  p.accounts = list<AccountItem>(o, "accounts", [](const object& e) {
    return AccountItem{text_field(e, "id"), text_field(e, "name"), bool_field(e, "active")};
  });
  if (const auto* v = o.if_contains("enabled"); v && !v->is_null()) {
    if (!v->is_object()) wrong(*v, "a map");
    std::map<std::string, bool> m;
    for (const auto& [k, b] : v->get_object()) {
      if (!b.is_bool()) wrong(b, "a boolean");
      m[std::string(k)] = b.get_bool();
    }
    p.enabled = std::move(m);
  }
  if (const auto* v = o.if_contains("zoom"); v && !v->is_null()) {
    if (v->is_uint64() && v->get_uint64() <= UINT32_MAX) {
      p.zoom = uint32_t(v->get_uint64());
    } else if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX) {
      p.zoom = uint32_t(v->get_int64());
    } else {
      wrong(*v, "u32");
    }
  }
  return p;
}

MenuState menu_state() {
  std::lock_guard lock(state_mutex());
  return state();
}

int32_t current_zoom() { return g_zoom.load(std::memory_order_relaxed); }

void apply_zoom(shell::Shell& shell, int32_t pct) {
  g_zoom.store(pct, std::memory_order_relaxed);
  if (!shell.has_window(shell::kMainWindow)) return;
  if (auto r = shell.set_zoom(shell::kMainWindow, pct / 100.0); !r) {
    logging::get(kLog)->warn("set_zoom failed error={} pct={}", r.error(), pct);
  }
}

void emit_action(shell::Shell& shell, std::string_view kind, std::string_view value) {
  const object payload{{"kind", kind}, {"value", value}};
  if (auto r = shell.emit_all("menu:action", payload); !r) {
    logging::get(kLog)->warn("menu:action emit failed error={} kind={} value={}", r.error(),
                                   kind, value);
  }
}

void show_main_window(shell::Shell& shell) {
  if (!shell.has_window(shell::kMainWindow)) return;
  (void)shell.show(shell::kMainWindow);
  (void)shell.unminimize(shell::kMainWindow);
  (void)shell.set_focus(shell::kMainWindow);
}

void deferred_exit(shell::Shell& shell) {
  auto r = shell.run_on_main([&shell] { shell.request_exit(0); });
  if (r) return;
  logging::get(kLog)->warn(
      "run_on_main_thread for quit failed; falling back to delayed exit error={}", r.error());
  std::thread([&shell] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shell.request_exit(0);
  }).detach();
}

void set_log_dir_source(std::function<std::filesystem::path()> source) {
  std::lock_guard lock(g_log_dir_mu);
  g_log_dir = std::move(source);
}

namespace {

void zoom_step(shell::Shell& shell, int32_t pct) {
  apply_zoom(shell, pct);
  (void)shell.emit_all("menu:zoom", value(current_zoom()));
}

void open_logs(shell::Shell& shell) {
  std::function<std::filesystem::path()> source;
  {
    std::lock_guard lock(g_log_dir_mu);
    source = g_log_dir;
  }
  if (!source) {
    logging::get(kLog)->warn("打开日志目录失败 error={} dir={}", "log directory unknown", "");
    return;
  }
  const auto dir = source();
  if (auto r = shell.open_with_system(dir.string()); !r) {
    logging::get(kLog)->warn("打开日志目录失败 error={} dir={}", r.error(), dir.string());
  }
}

}  // namespace

void handle_event(shell::Shell& shell, std::string_view id) {
  if (id == "force_quit") {
    logging::get(kLog)->info("Menu quit fired — routing through app.exit(0)");
    deferred_exit(shell);
  } else if (id == "sys:zoom_in") {
    zoom_step(shell, std::min(std::max(current_zoom(), 40), 290) + 10);
  } else if (id == "sys:zoom_out") {
    zoom_step(shell, std::min(std::max(current_zoom(), 60) - 10, 300));
  } else if (id == "sys:zoom_reset") {
    zoom_step(shell, 100);
  } else if (id == "sys:reload_ui") {
    if (!shell.has_window(shell::kMainWindow)) return;
    if (auto r = shell.eval(shell::kMainWindow, "window.location.reload()"); !r) {
      logging::get(kLog)->warn("reload_ui eval failed error={}", r.error());
    }
  } else if (id == "sys:open_logs") {
    open_logs(shell);
  } else if (id == "sys:show_main_window") {
    show_main_window(shell);
  } else if (id.starts_with("nav:")) {
    emit_action(shell, "nav", id.substr(4));
  } else if (id.starts_with("act:")) {
    emit_action(shell, "act", id.substr(4));
  }
}

void menu_sync(shell::Shell& shell, const MenuSyncPayload& p) {
  const auto count = [](const auto& o) {
    return o ? fmt::format("{}", o->size()) : std::string("none");
  };
  logging::get(kLog)->debug(
      "menu_sync received — rebuilding menu bar modules={} recent={} accounts={} enabled={} "
      "zoom={}",
      count(p.modules), count(p.recent_chats), count(p.accounts), count(p.enabled),
      p.zoom ? fmt::format("{}", *p.zoom) : std::string("none"));
  {
    std::lock_guard lock(state_mutex());
    auto& s = state();
    if (p.modules) s.modules = *p.modules;
    if (p.recent_chats) s.recent_chats = *p.recent_chats;
    if (p.accounts) s.accounts = *p.accounts;
    if (p.enabled) {
      for (const auto& [k, v] : *p.enabled) s.enabled[k] = v;
    }
  }
  if (p.zoom) apply_zoom(shell, int32_t(std::clamp<uint32_t>(*p.zoom, 50, 300)));
}

void register_commands(shell::CommandRegistry& registry) {
  registry.add_sync("menu_sync", [](const shell::CommandCall& call) -> shell::CommandOutcome {
    MenuSyncPayload payload;
    try {
      payload = parse_menu_sync_payload(call.args.record("payload"));
    } catch (const std::invalid_argument& e) {
      throw call.args.error("payload", e.what());
    }
    menu_sync(call.shell, payload);
    return nullptr;
  });
}

}  // namespace nolva::menu
