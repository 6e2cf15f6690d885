// The tray icon: a StatusNotifier item when a watcher runs on the session bus,
// else an XEmbed icon when an X11 system tray exists, else no tray at all (so
// that closing the main window never strands a hidden, unreachable application).
#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "log/logging.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_impl.hpp"

// Last: X11 defines macros (None, Bool, Status) that clash with C++ headers.
#include <gdk/gdkx.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace nolva::shell {

namespace {

bool status_notifier_watcher_running() {
  if (!session_bus_available()) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

bool x11_system_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string atom =
      fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_get_xatom_by_name_for_display(display, atom.c_str())) != None;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* spec = static_cast<TraySpec*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nolva-item-id"));
  if (id && spec->on_menu_item) spec->on_menu_item(id);
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* spec = static_cast<TraySpec*>(data);
  if (event->button == 1 && event->type == GDK_BUTTON_RELEASE && spec->on_left_click) {
    spec->on_left_click();
  }
  return FALSE;
}

void on_icon_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  gtk_menu_popup_at_pointer(GTK_MENU(data), nullptr);
}

}  // namespace

Result<> GtkShell::create_tray(const TraySpec& spec) {
  return impl_->sync<Result<>>(
      [this, spec]() -> Result<> {
        if (impl_->tray) return fail("the tray icon exists already");
        auto owned = std::make_unique<TraySpec>(spec);

        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : owned->menu) {
          GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_widget_set_sensitive(mi, item.enabled);
          g_object_set_data_full(G_OBJECT(mi), "nolva-item-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(mi, "activate", G_CALLBACK(on_item_activate), owned.get());
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        }
        gtk_widget_show_all(menu);
        g_object_ref_sink(menu);

        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GError* error = nullptr;
        const bool decoded =
            loader &&
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(owned->png.data()),
                                    owned->png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
        if (!decoded) {
          std::string text = error ? error->message : "not a PNG";
          if (error) g_error_free(error);
          if (loader) g_object_unref(loader);
          g_object_unref(menu);
          return fail(fmt::format("tray template icon 解码失败: {}", text));
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        g_object_ref(pixbuf);
        g_object_unref(loader);

        Result<> outcome;
        if (status_notifier_watcher_running()) {
          // The indicator takes its icon from a file: write the decoded picture.
          const std::filesystem::path dir =
              std::filesystem::path(g_get_user_cache_dir()) / std::string(kPackageName);
          std::error_code ec;
          std::filesystem::create_directories(dir, ec);
          const std::string icon_name = "nolvaai-agent-tray";
          GError* save_error = nullptr;
          if (ec || !gdk_pixbuf_save(pixbuf, (dir / (icon_name + ".png")).c_str(), "png",
                                     &save_error, nullptr)) {
            outcome = fail(
                fmt::format("tray icon file: {}", save_error ? save_error->message : ec.message()));
            if (save_error) g_error_free(save_error);
          } else {
            AppIndicator* ind =
                app_indicator_new_with_path(owned->id.c_str(), icon_name.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
            app_indicator_set_title(ind, owned->tooltip.c_str());
            app_indicator_set_menu(ind, GTK_MENU(menu));
            app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
            impl_->indicator = G_OBJECT(ind);
          }
        } else if (x11_system_tray_running()) {
          GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
          gtk_status_icon_set_tooltip_text(icon, owned->tooltip.c_str());
          gtk_status_icon_set_name(icon, owned->id.c_str());
          g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), owned.get());
          g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_popup), menu);
          gtk_status_icon_set_visible(icon, TRUE);
          impl_->status_icon = icon;
        } else {
          outcome = fail("no system tray host is running");
        }
        g_object_unref(pixbuf);
        if (!outcome) {
          g_object_unref(menu);
          return outcome;
        }
        impl_->tray_menu = menu;
        impl_->tray = std::move(owned);
        return {};
      },
      fail("the main thread did not answer"));
}

}  // namespace nolva::shell
