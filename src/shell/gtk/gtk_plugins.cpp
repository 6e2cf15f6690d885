// The shell's own page commands ("plugin:<group>|<command>"). The permitted table
// decides what may be called from which window; the commands the front-end uses
// are served here and the remaining permitted ones answer that this shell lacks
// them.
#include <fmt/format.h>
#include <re2/re2.h>

#include "log/logging.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_impl.hpp"
#include "util/chosen_paths.hpp"

namespace nolva::shell {

namespace {

using boost::json::object;

// Options may come flat or under "options".
const object& options_of(const object& args) {
  if (const auto* o = args.if_contains("options"); o && o->is_object()) return o->get_object();
  return args;
}

std::string str(const object& o, std::string_view key, std::string fallback = {}) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return fallback;
}

bool flag(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

FileDialogSpec file_spec(const object& args, FileDialogSpec::Mode mode) {
  const object& o = options_of(args);
  FileDialogSpec spec;
  spec.mode = mode;
  spec.title = str(o, "title");
  spec.multiple = flag(o, "multiple");
  spec.directory = flag(o, "directory");
  if (auto p = str(o, "defaultPath"); !p.empty()) spec.default_path = p;
  if (const auto* filters = o.if_contains("filters"); filters && filters->is_array()) {
    for (const auto& f : filters->get_array()) {
      if (!f.is_object()) continue;
      FileFilter filter;
      filter.name = str(f.get_object(), "name");
      if (const auto* ext = f.get_object().if_contains("extensions"); ext && ext->is_array()) {
        for (const auto& e : ext->get_array()) {
          if (e.is_string()) filter.extensions.emplace_back(e.get_string());
        }
      }
      spec.filters.push_back(std::move(filter));
    }
  }
  return spec;
}

Json paths_answer(const std::optional<std::vector<std::filesystem::path>>& chosen, bool multiple) {
  if (!chosen || chosen->empty()) return nullptr;
  if (!multiple) return Json(chosen->front().string());
  boost::json::array a;
  for (const auto& p : *chosen) a.emplace_back(p.string());
  return a;
}

}  // namespace

void GtkShell::Impl::handle_plugin(GtkWindowState& w, const std::string& name, const object& args,
                                   const Reply& reply) {
  if (!plugin_command_allowed(name, w.label)) {
    reply.fail(fmt::format("Command {} not allowed by ACL", name));
    return;
  }
  const std::string_view cmd = std::string_view(name).substr(std::string_view("plugin:").size());
  GtkWindow* win = GTK_WINDOW(w.window);
  const std::string label = w.label;

  if (cmd == "app|name") return reply.ok(Json(std::string(kProductName)));
  if (cmd == "app|version") return reply.ok(Json(std::string(kVersion)));
  if (cmd == "app|identifier") return reply.ok(Json(std::string(kIdentifier)));
  if (cmd == "app|shell_version") {
    return reply.ok(Json(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                     webkit_get_minor_version(), webkit_get_micro_version())));
  }
  if (cmd == "app|bundle_type") return reply.ok(nullptr);

  if (cmd == "event|listen" || cmd == "event|unlisten") return reply.ok(nullptr);
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    const std::string event = str(args, "event");
    if (event.empty()) return reply.fail("missing event name");
    const Json payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
    Result<> r;
    if (cmd == "event|emit") {
      r = self->emit_all(event, payload);
    } else {
      std::string target = str(args, "target");
      if (const auto* t = args.if_contains("target"); t && t->is_object()) {
        target = str(t->get_object(), "label");
      }
      r = self->emit_to(target, event, payload);
    }
    return r ? reply.ok(nullptr) : reply.fail(r.error());
  }

  if (cmd == "window|close") {
    // Not from inside this view's own signal: the window may be destroyed.
    post([this, label] { (void)self->request_close(label); });
    return reply.ok(nullptr);
  }
  if (cmd == "window|set_focus") {
    gtk_window_present(win);
    return reply.ok(nullptr);
  }
  if (cmd == "window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return reply.ok(nullptr);
  }
  if (cmd == "window|title") return reply.ok(Json(gtk_window_get_title(win) ?: ""));
  if (cmd == "window|is_visible") return reply.ok(Json(bool(gtk_widget_get_visible(w.window))));
  if (cmd == "window|is_focused") return reply.ok(Json(bool(gtk_window_is_active(win))));
  if (cmd == "window|is_maximized") return reply.ok(Json(bool(gtk_window_is_maximized(win))));
  if (cmd == "window|is_decorated") return reply.ok(Json(bool(gtk_window_get_decorated(win))));
  if (cmd == "window|is_resizable") return reply.ok(Json(bool(gtk_window_get_resizable(win))));
  if (cmd == "window|scale_factor") {
    return reply.ok(Json(double(gtk_widget_get_scale_factor(w.window))));
  }
  if (cmd == "window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    const int s = gtk_widget_get_scale_factor(w.window);
    return reply.ok(object{{"width", width * s}, {"height", height * s}});
  }
  if (cmd == "window|outer_position") {
    auto p = self->outer_position(label);
    if (!p) return reply.fail(p.error());
    return reply.ok(object{{"x", p->x}, {"y", p->y}});
  }
  if (cmd == "window|available_monitors") {
    auto ms = self->monitors();
    if (!ms) return reply.fail(ms.error());
    boost::json::array a;
    for (const auto& m : *ms) {
      a.push_back(object{{"position", object{{"x", m.x}, {"y", m.y}}},
                         {"size", object{{"width", m.width}, {"height", m.height}}},
                         {"scaleFactor", m.scale}});
    }
    return reply.ok(std::move(a));
  }

  if (cmd == "shell|open") {
    static const RE2 kOpenable(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    const std::string target = str(args, "path");
    if (!RE2::PartialMatch(target, kOpenable)) {
      return reply.fail(
          fmt::format("Scoped command argument at position 0 was found, but failed "
                      "regex validation {}",
                      kOpenable.pattern()));
    }
    auto r = self->open_with_system(target);
    return r ? reply.ok(nullptr) : reply.fail(r.error());
  }

  if (cmd == "dialog|open" || cmd == "dialog|save") {
    const auto mode =
        cmd == "dialog|save" ? FileDialogSpec::Mode::Save : FileDialogSpec::Mode::Open;
    FileDialogSpec spec = file_spec(args, mode);
    const bool multiple = spec.multiple && mode == FileDialogSpec::Mode::Open;
    self->file_dialog(spec, [reply, multiple, mode](auto chosen) {
      // A file the user named here may be written by the API once (data export).
      if (chosen && mode == FileDialogSpec::Mode::Save) {
        for (const auto& p : *chosen) util::save_dialog_choices().add(p);
      }
      reply.ok(paths_answer(chosen, multiple));
    });
    return;
  }
  if (cmd == "dialog|message") {
    const object& o = options_of(args);
    MessageDialogSpec spec;
    spec.message = str(args, "message", str(o, "message"));
    spec.title = str(o, "title");
    const std::string kind = str(o, "kind");
    spec.kind = kind == "error"     ? MessageDialogSpec::Kind::Error
                : kind == "warning" ? MessageDialogSpec::Kind::Warning
                                    : MessageDialogSpec::Kind::Info;
    self->message_dialog(spec, [reply] { reply.ok(nullptr); });
    return;
  }

  if (cmd == "notification|is_permission_granted") {
    return reply.ok(Json(session_bus_available()));
  }
  if (cmd == "notification|request_permission" || cmd == "notification|permission_state") {
    return reply.ok(Json(session_bus_available() ? "granted" : "denied"));
  }
  if (cmd == "notification|notify" || cmd == "notification|show") {
    const object& o = options_of(args);
    auto r = self->notify(str(o, "title"), str(o, "body"));
    return r ? reply.ok(nullptr) : reply.fail(r.error());
  }

  reply.fail(fmt::format("Command {} is not available in this shell", name));
}

}  // namespace nolva::shell
