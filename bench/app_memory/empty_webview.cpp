// An empty web view in a GTK window: the smallest program that pays what a web view costs.
// --compositing=off|on-demand picks WebKit's hardware-acceleration policy (default: WebKit's).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compositing=off") == 0) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    } else if (std::strcmp(argv[i], "--compositing=on-demand") == 0) {
      webkit_settings_set_hardware_acceleration_policy(
          webkit_web_view_get_settings(view), WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
