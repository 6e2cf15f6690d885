#include "shell/gtk/gtk_shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "log/logging.hpp"
#include "shell/context.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_impl.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace nolva::shell {

namespace {

constexpr std::string_view kLog = "shell::gtk";

void restart_process();

std::unexpected<std::string> no_window(std::string_view label) {
  return fail(fmt::format("window not found: {}", label));
}

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  const std::string origin(kAppOrigin);
  return u == origin || u.starts_with(origin + "/");
}

// ---- custom schemes ------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
  if (!r.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers set, WebKit takes the media type from them, not from the content type.
  if (!r.content_type.empty()) {
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  }
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = serve_asset(impl->assets, path ? path : "");
  if (!response) {
    SchemeResponse nf{404, "text/plain", {}, "not found"};
    finish(request, nf);
    return;
  }
  finish(request, *response);
}

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  SchemeHandler handler;
  {
    std::lock_guard lock(impl->schemes_mu);
    if (auto it = impl->schemes.find(std::string_view(scheme)); it != impl->schemes.end()) {
      handler = it->second;
    }
  }
  if (!handler) {
    finish(request, SchemeResponse{404, "text/plain", {}, "not found"});
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path ? path : "";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers.emplace_back(name, value);
  }
  try {
    finish(request, handler(req));
  } catch (const std::exception& e) {
    finish(request, SchemeResponse{500, "text/plain", {}, e.what()});
  }
}

// ---- window and view signals -----------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  return w->impl->close_requested(*w) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  WindowEvent ev(WindowEvent::Kind::FocusGained);
  if (w->impl->hooks.window_event) w->impl->hooks.window_event(w->label, ev);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  WindowEvent ev(WindowEvent::Kind::FocusLost);
  if (w->impl->hooks.window_event) w->impl->hooks.window_event(w->label, ev);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  w->impl->window_destroyed(w);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) ++static_cast<GtkWindowState*>(data)->loads_finished;
}

bool external_allowed(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// Pages may load the app origin, the vault, in-memory documents and the loopback
// API; anything else leaves the application and goes to the desktop's browser.
bool navigation_stays(std::string_view uri) {
  static constexpr std::string_view kStay[] = {
      "about:", "data:", "blob:", "vault:", "http://127.0.0.1:", "http://localhost:"};
  if (is_app_uri(std::string(uri).c_str())) return true;
  for (auto p : kStay) {
    if (uri.starts_with(p)) return true;
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (navigation_stays(uri) || uri == w->shell_loaded_uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (external_allowed(uri)) {
    logging::get(kLog)->info("opening {} in the desktop's browser", uri);
    if (auto r = w->impl->self->open_with_system(uri); !r) {
      logging::get(kLog)->warn("open in browser failed: {}", r.error());
    }
  } else {
    logging::get(kLog)->warn("navigation to {} refused", uri);
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  logging::get(kLog)->warn("web process of window {} ended (reason {})", w->label,
                                 int(reason));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;
}

gboolean on_unix_signal(gpointer data) {
  static_cast<GtkShell::Impl*>(data)->exit_requested(std::nullopt);
  return G_SOURCE_CONTINUE;
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// ---- Impl --------------------------------------------------------------------------

void GtkShell::Impl::post(std::function<void()> fn) {
  // Always queued, also from the main thread itself: callers rely on the task
  // running after the current signal handler has returned.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

void GtkShell::Impl::exit_requested(std::optional<int> code) {
  ExitRequest req(code);
  if (hooks.exit) hooks.exit(req);
  if (req.exit_prevented()) return;
  exit_code = code.value_or(0);
  ended.store(true);
  if (loop) g_main_loop_quit(loop);
}

bool GtkShell::Impl::close_requested(GtkWindowState& w) {
  WindowEvent ev(WindowEvent::Kind::CloseRequested);
  if (hooks.window_event) hooks.window_event(w.label, ev);
  return ev.close_prevented();
}

void GtkShell::Impl::window_destroyed(GtkWindowState* w) {
  const auto it = windows.find(w->label);
  if (it == windows.end() || it->second.get() != w) return;
  g_object_unref(w->ucm);
  windows.erase(it);
  // The last window gone: the shell asks to exit, without a code.
  if (windows.empty() && loop && !ended.load()) {
    post([this] { exit_requested(std::nullopt); });
  }
}

void GtkShell::Impl::handle_message(GtkWindowState& w, JSCValue* value,
                                    WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(w.view);
  std::optional<boost::json::object> message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec);
    g_free(text);
    if (!ec && parsed.is_object()) message = std::move(parsed.get_object());
  }
  const auto* nonce = message ? message->if_contains("nonce") : nullptr;
  const auto* cmd = message ? message->if_contains("cmd") : nullptr;
  if (!is_app_uri(uri) || nonce == nullptr || !nonce->is_string() ||
      nonce->get_string() != w.nonce || cmd == nullptr || !cmd->is_string()) {
    logging::get(kLog)->warn("IPC refused from {} in window {}", uri ? uri : "?", w.label);
    webkit_script_message_reply_return_error_message(
        reply, "IPC refused: only the main frame of the application's own pages may call");
    return;
  }
  boost::json::object args;
  if (const auto* a = message->if_contains("args"); a && a->is_object()) args = a->get_object();

  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  Reply answer([this, js, reply](bool ok, Json v) {
    boost::json::object o;
    o[ok ? "ok" : "err"] = std::move(v);
    auto text = std::make_shared<std::string>(util::json::dump(o));
    post([js, reply, text] {
      JSCValue* r = jsc_value_new_string(js, text->c_str());
      webkit_script_message_reply_return_value(reply, r);
      g_object_unref(r);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  std::string name(cmd->get_string());
  if (name.starts_with("plugin:")) {
    handle_plugin(w, name, args, answer);
    return;
  }
  const Reply keep = answer;
  const bool handled =
      hooks.ipc && hooks.ipc(Invocation{name, std::move(args), w.label, std::move(answer)});
  if (!handled) keep.fail(fmt::format("Command {} not found", name));
}

// ---- GtkShell --------------------------------------------------------------------

bool session_bus_available() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkShell::~GtkShell() {
  impl_->ended.store(true);
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->ucm, w.get());
    gtk_widget_destroy(w->window);
    g_object_unref(w->ucm);
  }
  impl_->windows.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<GtkShell>> GtkShell::build(const AssetTable& assets, Hooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open a display (is DISPLAY set?)");
  }
  auto impl = std::make_unique<Impl>(assets, std::move(hooks));
  impl->main_thread = std::this_thread::get_id();
  impl->context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  const std::string app(kAppScheme), vault(kVaultScheme);
  webkit_web_context_register_uri_scheme(impl->context, app.c_str(), on_app_scheme, impl.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl->context, vault.c_str(), on_custom_scheme, impl.get(),
                                         nullptr);
  for (const auto& s : {app, vault}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  impl->loop = g_main_loop_new(nullptr, FALSE);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_scheme_handler(std::string_view scheme, SchemeHandler handler) {
  std::lock_guard lock(impl_->schemes_mu);
  impl_->schemes[std::string(scheme)] = std::move(handler);
}

void GtkShell::set_default_icon_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    logging::get(kLog)->warn("the default window icon could not be decoded");
  }
  g_object_unref(loader);
}

int GtkShell::run(const WindowSpec& main_window) {
  if (auto r = create_window(main_window); !r) {
    logging::get(kLog)->error("main window could not be created: {}", r.error());
  }
  impl_->post([this] {
    if (impl_->hooks.setup) impl_->hooks.setup(*this);
  });
  g_unix_signal_add(SIGINT, on_unix_signal, impl_.get());
  g_unix_signal_add(SIGTERM, on_unix_signal, impl_.get());
  if (!impl_->ended.load()) g_main_loop_run(impl_->loop);
  impl_->ended.store(true);
  if (impl_->restart) restart_process();
  return impl_->exit_code;
}

bool GtkShell::has_window(std::string_view label) {
  std::string l(label);
  return impl_->sync<bool>([this, l] { return impl_->find(l) != nullptr; }, false);
}

namespace {
const std::unexpected<std::string> kTimeout = fail("the main thread did not answer");

// Without a DRM render node the only GL there is renders on the CPU (llvmpipe/softpipe):
// compositing through it costs two processes' worth of threads and memory and paints no
// faster than WebKit's own non-composited path, so hardware acceleration is then off.
bool has_gpu_render_node() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/dev/dri", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

WebKitHardwareAccelerationPolicy acceleration_policy() {
  static const WebKitHardwareAccelerationPolicy policy = [] {
    const bool gpu = has_gpu_render_node();
    logging::get(kLog)->info("web view compositing: {}",
                             gpu ? "on demand (GPU render node present)"
                                 : "off (software rendering only)");
    return gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  }();
  return policy;
}
}  // namespace

Result<> GtkShell::create_window(const WindowSpec& spec) {
  return impl_->sync<Result<>>(
      [this, spec]() -> Result<> {
        if (impl_->find(spec.label)) {
          return fail(fmt::format("a window with label `{}` already exists", spec.label));
        }
        auto w = std::make_unique<GtkWindowState>();
        w->label = spec.label;
        w->impl = impl_.get();
        w->nonce = util::uuid_v4();
        w->ucm = webkit_user_content_manager_new();
        const std::string script = bridge_script(spec.label, w->nonce);
        WebKitUserScript* us =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->ucm, us);
        webkit_user_script_unref(us);
        g_signal_connect(w->ucm, "script-message-with-reply-received::ipc",
                         G_CALLBACK(on_script_message), w.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "ipc",
                                                                               nullptr);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, spec.title.c_str());
        gtk_window_set_default_size(win, int(spec.width), int(spec.height));
        if (spec.min_width > 0 || spec.min_height > 0) {
          GdkGeometry g{};
          g.min_width = int(spec.min_width);
          g.min_height = int(spec.min_height);
          gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(win, spec.resizable);
        gtk_window_set_decorated(win, spec.decorations);
        gtk_window_set_keep_above(win, spec.always_on_top);
        if (spec.all_workspaces) gtk_window_stick(win);
        gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
        gtk_window_set_focus_on_map(win, spec.focused);
        switch (spec.placement.kind) {
          case Placement::Kind::WindowSystem:
            break;
          case Placement::Kind::Center:
            gtk_window_set_position(win, GTK_WIN_POS_CENTER);
            break;
          case Placement::Kind::At:
            gtk_window_move(win, int(spec.placement.x), int(spec.placement.y));
            break;
        }

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                               "user-content-manager", w->ucm, nullptr));
        const GdkRGBA bg{kBackgroundRgba[0], kBackgroundRgba[1], kBackgroundRgba[2],
                         kBackgroundRgba[3]};
        webkit_web_view_set_background_color(w->view, &bg);
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                         acceleration_policy());
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         w.get());
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

        const std::string uri = fmt::format("{}/{}", kAppOrigin, spec.url);
        webkit_web_view_load_uri(w->view, uri.c_str());
        gtk_widget_show_all(w->window);
        impl_->windows.emplace(spec.label, std::move(w));
        return {};
      },
      kTimeout);
}

namespace {
// Applies `fn` to the GTK window of `label` on the main thread.
template <class F>
Result<> with_window(GtkShell::Impl& impl, std::string_view label, F fn) {
  std::string l(label);
  return impl.sync<Result<>>(
      [&impl, l, fn]() -> Result<> {
        auto* w = impl.find(l);
        if (!w) return no_window(l);
        return fn(*w);
      },
      kTimeout);
}
}  // namespace

Result<> GtkShell::show(std::string_view label) {
  return with_window(*impl_, label, [](GtkWindowState& w) -> Result<> {
    gtk_widget_show(w.window);
    return {};
  });
}

Result<> GtkShell::hide(std::string_view label) {
  return with_window(*impl_, label, [](GtkWindowState& w) -> Result<> {
    gtk_widget_hide(w.window);
    return {};
  });
}

Result<> GtkShell::unminimize(std::string_view label) {
  return with_window(*impl_, label, [](GtkWindowState& w) -> Result<> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Result<> GtkShell::set_focus(std::string_view label) {
  return with_window(*impl_, label, [](GtkWindowState& w) -> Result<> {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

Result<> GtkShell::request_close(std::string_view label) {
  return with_window(*impl_, label, [this](GtkWindowState& w) -> Result<> {
    if (!impl_->close_requested(w)) gtk_widget_destroy(w.window);
    return {};
  });
}

Result<Position> GtkShell::outer_position(std::string_view label) {
  std::string l(label);
  return impl_->sync<Result<Position>>(
      [this, l]() -> Result<Position> {
        auto* w = impl_->find(l);
        if (!w) return no_window(l);
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        const int scale = gtk_widget_get_scale_factor(w->window);
        return Position{x * scale, y * scale};
      },
      kTimeout);
}

Result<> GtkShell::set_zoom(std::string_view label, double factor) {
  return with_window(*impl_, label, [factor](GtkWindowState& w) -> Result<> {
    webkit_web_view_set_zoom_level(w.view, factor);
    return {};
  });
}

Result<> GtkShell::eval(std::string_view label, std::string_view script) {
  std::string s(script);
  return with_window(*impl_, label, [s](GtkWindowState& w) -> Result<> {
    webkit_web_view_evaluate_javascript(w.view, s.c_str(), gssize(s.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Result<std::vector<Monitor>> GtkShell::monitors() {
  return impl_->sync<Result<std::vector<Monitor>>>(
      []() -> Result<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("no display");
        std::vector<Monitor> out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
          GdkMonitor* m = gdk_display_get_monitor(display, i);
          GdkRectangle g;
          gdk_monitor_get_geometry(m, &g);
          const int scale = gdk_monitor_get_scale_factor(m);
          out.push_back(Monitor{int64_t(g.x) * scale, int64_t(g.y) * scale,
                                int64_t(g.width) * scale, int64_t(g.height) * scale,
                                double(scale)});
        }
        return out;
      },
      kTimeout);
}

namespace {
std::string dispatch_script(std::string_view event, const Json& payload) {
  return fmt::format("window.__NOLVA_IPC__ && window.__NOLVA_IPC__.__dispatch({}, {});",
                     util::json::dump(boost::json::value(boost::json::string(event))),
                     util::json::dump(payload));
}
}  // namespace

Result<> GtkShell::emit_all(std::string_view event, const Json& payload) {
  const std::string script = dispatch_script(event, payload);
  return impl_->sync<Result<>>(
      [this, script]() -> Result<> {
        for (auto& [label, w] : impl_->windows) {
          webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return {};
      },
      kTimeout);
}

Result<> GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  const std::string script = dispatch_script(event, payload);
  std::string l(label);
  return impl_->sync<Result<>>(
      [this, script, l]() -> Result<> {
        if (auto* w = impl_->find(l)) {
          webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return {};
      },
      kTimeout);
}

Result<> GtkShell::run_on_main(std::function<void()> task) {
  if (impl_->ended.load()) return fail("the event loop has ended");
  impl_->post(std::move(task));
  return {};
}

void GtkShell::request_exit(int code) {
  if (impl_->ended.load()) return;
  impl_->post([impl = impl_.get(), code] { impl->exit_requested(code); });
}

void GtkShell::request_restart() {
  if (impl_->ended.load()) return;
  impl_->post([impl = impl_.get()] {
    impl->restart = true;
    impl->exit_requested(std::nullopt);
    if (!impl->ended.load()) impl->restart = false;  // prevented
  });
}

namespace {
// Replaces the process with a new run of the same executable and arguments.
void restart_process() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos < all.size();) {
    const auto end = all.find('\0', pos);
    args.push_back(all.substr(pos, end - pos));
    pos = end == std::string::npos ? all.size() : end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  logging::get(kLog)->error("restart failed: {}", std::strerror(errno));
}
}  // namespace

std::optional<std::filesystem::path> GtkShell::app_data_dir() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::nullopt;
  return std::filesystem::path(base) / std::string(kIdentifier);
}

Result<> GtkShell::open_with_system(std::string_view target) {
  std::string t(target);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), t.data(), nullptr};
  GError* error = nullptr;
  const gboolean ok =
      g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
  if (!ok) {
    std::string text = error ? error->message : "xdg-open could not be started";
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

Result<> GtkShell::notify(std::string_view title, std::string_view body) {
  if (!session_bus_available()) return fail("no D-Bus session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "session bus unavailable";
    if (error) g_error_free(error);
    return fail(text);
  }
  const std::string app(kProductName), t(title), b(body);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", t.c_str(), b.c_str(),
                                       nullptr, nullptr, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return {};
}

namespace {
struct FileDialogData {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::vector<std::filesystem::path>>)> done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogData> d(static_cast<FileDialogData*>(data));
  std::optional<std::vector<std::filesystem::path>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      chosen->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(d->dialog);
  d->done(std::move(chosen));
}
}  // namespace

void GtkShell::file_dialog(
    const FileDialogSpec& spec,
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  impl_->post([this, spec, done = std::move(done)]() mutable {
    const bool save = spec.mode == FileDialogSpec::Mode::Save;
    const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                             : (spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkWindow* parent = nullptr;
    if (auto* main = impl_->find(kMainWindow)) parent = GTK_WINDOW(main->window);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(spec.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (spec.default_path) {
      const auto& p = *spec.default_path;
      if (save && p.has_filename() && !std::filesystem::is_directory(p)) {
        if (p.has_parent_path()) {
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      }
    }
    for (const auto& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* data = new FileDialogData{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), data);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void GtkShell::message_dialog(const MessageDialogSpec& spec, std::function<void()> done) {
  impl_->post([this, spec, done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    if (auto* main = impl_->find(kMainWindow)) parent = GTK_WINDOW(main->window);
    const auto type = spec.kind == MessageDialogSpec::Kind::Error     ? GTK_MESSAGE_ERROR
                      : spec.kind == MessageDialogSpec::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_OK, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    auto* cb = new std::function<void()>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
          gtk_widget_destroy(GTK_WIDGET(d));
          (*static_cast<std::function<void()>*>(data))();
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

Result<std::pair<int, int>> GtkShell::inner_size(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::pair{width, height};
}

bool GtkShell::is_visible(std::string_view label) {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

int GtkShell::loads_finished(std::string_view label) {
  auto* w = impl_->find(label);
  return w ? w->loads_finished : 0;
}

Result<> GtkShell::load_url(std::string_view label, std::string_view url) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  w->shell_loaded_uri = std::string(url);
  webkit_web_view_load_uri(w->view, w->shell_loaded_uri.c_str());
  return {};
}

namespace {
struct JsCall {
  std::function<void(Result<std::string>)> done;
};

void on_js_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    std::string text = error ? error->message : "script failed";
    if (error) g_error_free(error);
    call->done(fail(text));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  call->done(text);
}
}  // namespace

void GtkShell::call_js(std::string_view label, std::string_view body,
                       std::function<void(Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(no_window(label));
    return;
  }
  const std::string b(body);
  webkit_web_view_call_async_javascript_function(w->view, b.c_str(), gssize(b.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_js_done,
                                                 new JsCall{std::move(done)});
}

bool GtkShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Wakes the loop every 50 ms so that the bound is checked without busy waiting.
  const guint timer = g_timeout_add(
      50, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(timer);
  return ok;
}

}  // namespace nolva::shell
