// The GTK/WebKit shell under a real (virtual) display. One shell per process,
// shared by the tests; each test closes the windows it opened.
#include "shell/gtk/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/json/parse.hpp>

#include "shell/command_registry.hpp"
#include "shell/context.hpp"

namespace nolva::shell {
namespace {

// The pages the tests load: an index with one inline script (which the policy
// must block) and one script from the origin.
constexpr std::string_view kIndex = R"(<!doctype html><html><head><title>T</title>
<script>document.documentElement.dataset.inline = "ran";</script>
<script src="/app.js"></script></head><body><a id="ext" href="ftp://example.invalid/x" target="_blank"><span id="inner">x</span></a></body></html>)";
constexpr std::string_view kAppJs = R"(document.documentElement.dataset.external = "ran";)";

struct Table {
  std::vector<std::string> blobs;
  std::vector<AssetEntry> entries;
  Table() {
    for (auto [path, content] : {std::pair{"/app.js", kAppJs}, std::pair{"/index.html", kIndex}}) {
      std::string f(ZSTD_compressBound(content.size()), '\0');
      f.resize(ZSTD_compress(f.data(), f.size(), content.data(), content.size(), 3));
      blobs.push_back(std::move(f));
    }
    entries = {
        {"/app.js", reinterpret_cast<const unsigned char*>(blobs[0].data()), blobs[0].size()},
        {"/index.html", reinterpret_cast<const unsigned char*>(blobs[1].data()), blobs[1].size()}};
  }
  AssetTable table() const { return AssetTable{entries, {}}; }
};

struct World {
  Table assets;
  AssetTable table = assets.table();
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<CommandRegistry> registry;
  std::function<void(const std::string&, WindowEvent&)> window_hook;
  std::vector<std::optional<int>> exits;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    GtkShell::Hooks hooks;
    hooks.window_event = [w](const std::string& label, WindowEvent& ev) {
      if (w->window_hook) w->window_hook(label, ev);
    };
    hooks.ipc = [w](Invocation inv) { return w->registry->handle(std::move(inv)); };
    hooks.exit = [w](ExitRequest& r) {
      w->exits.push_back(r.code());
      r.prevent_exit();
    };
    auto built = GtkShell::build(w->table, std::move(hooks));
    if (!built) throw std::runtime_error(built.error());
    w->shell = std::move(*built);
    w->registry = std::make_unique<CommandRegistry>(
        *w->shell, [](std::function<void()> t) { std::thread(std::move(t)).detach(); });
    w->registry->add_sync("echo", [](const CommandCall& c) -> CommandOutcome {
      return boost::json::object{{"window", c.window_label}, {"args", c.args.value("v")}};
    });
    w->registry->add_async("slow_fail", [](const CommandCall&) -> CommandOutcome {
      return std::unexpected(std::string("API server not ready yet"));
    });
    return w;
  }();
  return *w;
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override { w_ = &world(); }
  void TearDown() override {
    if (!w_) return;
    w_->window_hook = nullptr;
    for (const char* label : {"main", "agent-stage", "other"}) {
      if (shell().has_window(label)) (void)shell().request_close(label);
    }
    shell().pump_until([&] { return !shell().has_window("main"); });
  }

  GtkShell& shell() { return *w_->shell; }

  void open(WindowSpec spec) {
    ASSERT_TRUE(shell().create_window(spec));
    ASSERT_TRUE(shell().pump_until([&] { return shell().loads_finished(spec.label) >= 1; }));
  }

  // Runs an async function body in the page and waits for its JSON result.
  std::string js(std::string_view label, std::string_view body) {
    std::optional<Result<std::string>> out;
    shell().call_js(label, body, [&](Result<std::string> r) { out = std::move(r); });
    EXPECT_TRUE(shell().pump_until([&] { return out.has_value(); }));
    if (!out) return "<timeout>";
    return out->has_value() ? **out : "<error: " + out->error() + ">";
  }

  World* w_ = nullptr;
};

TEST_F(GtkShellTest, MainWindowOpensAtItsSizeOnTheAppOrigin) {
  open(main_window_spec());
  const auto size = shell().inner_size("main");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 1200);
  EXPECT_EQ(size->second, 800);
  EXPECT_TRUE(shell().is_visible("main"));
  EXPECT_EQ(js("main", "return location.href"), "\"nolva://localhost/index.html\"");
  EXPECT_EQ(js("main", "return window.__NOLVA_IPC__.windowLabel"), "\"main\"");
}

TEST_F(GtkShellTest, PolicyAllowsOriginScriptsAndBlocksInlineOnes) {
  open(main_window_spec());
  EXPECT_EQ(js("main", "return document.documentElement.dataset.external ?? null"), "\"ran\"");
  EXPECT_EQ(js("main", "return document.documentElement.dataset.inline ?? null"), "null");
}

TEST_F(GtkShellTest, IpcCallsGetTheirAnswers) {
  open(main_window_spec());
  // Key order is not part of the answer: WebKit may hand objects across in either order.
  EXPECT_EQ(boost::json::parse(
                js("main", "return await window.__NOLVA_IPC__.invoke('echo', {v: [1, 'a']})")),
            boost::json::parse(R"({"window":"main","args":[1,"a"]})"));
  EXPECT_EQ(js("main",
               "try { await window.__NOLVA_IPC__.invoke('slow_fail'); return 'no'; } "
               "catch (e) { return e; }"),
            "\"API server not ready yet\"");
  EXPECT_EQ(js("main",
               "try { await window.__NOLVA_IPC__.invoke('no_such_command'); return 'no'; } "
               "catch (e) { return e; }"),
            "\"Command no_such_command not found\"");
}

TEST_F(GtkShellTest, ShellCommandsPassThePermittedTable) {
  open(main_window_spec());
  EXPECT_EQ(js("main", "return await window.__NOLVA_IPC__.invoke('plugin:app|version')"),
            "\"0.2.2\"");
  EXPECT_EQ(js("main",
               "try { await window.__NOLVA_IPC__.invoke('plugin:window|set_title', "
               "{title: 'x'}); return 'no'; } catch (e) { return e; }"),
            "\"Command plugin:window|set_title not allowed by ACL\"");
  WindowSpec other = main_window_spec();
  other.label = "other";
  open(other);
  EXPECT_EQ(js("other",
               "try { await window.__NOLVA_IPC__.invoke('plugin:app|version'); return 'no'; } "
               "catch (e) { return e; }"),
            "\"Command plugin:app|version not allowed by ACL\"");
  // The program's own commands are open to every window of the app origin.
  EXPECT_EQ(js("other", "return (await window.__NOLVA_IPC__.invoke('echo', {v: 1})).window"),
            "\"other\"");
}

TEST_F(GtkShellTest, IpcFromAnotherOriginOrWithoutTheBridgeIsRefused) {
  open(main_window_spec());
  // A page of the app origin that goes around the bridge lacks the window's nonce.
  const std::string direct =
      "try { await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'echo', "
      "args: {v: 1}, nonce: 'guess'})); return 'accepted'; } catch (e) { return 'refused'; }";
  EXPECT_EQ(js("main", direct), "\"refused\"");

  ASSERT_TRUE(shell().load_url("main", "data:text/html,<title>elsewhere</title>"));
  ASSERT_TRUE(shell().pump_until([&] { return shell().loads_finished("main") >= 2; }));
  EXPECT_EQ(js("main", "return typeof window.__NOLVA_IPC__"), "\"undefined\"");
  EXPECT_EQ(js("main", direct), "\"refused\"");
}

TEST_F(GtkShellTest, EventsReachListenersOfTheTargetWindow) {
  open(main_window_spec());
  js("main",
     "window.__got = []; window.__NOLVA_IPC__.listen('menu:zoom', e => "
     "window.__got.push(e.payload)); "
     "return true");
  ASSERT_TRUE(shell().emit_all("menu:zoom", Json(110)));
  ASSERT_TRUE(shell().emit_to("agent-stage", "menu:zoom", Json(1)));  // no such window: nothing
  ASSERT_TRUE(shell().emit_to("main", "menu:zoom", Json(120)));
  std::string got;
  ASSERT_TRUE(shell().pump_until([&] {
    got = js("main", "return window.__got");
    return got == "[110,120]";
  })) << got;
}

TEST_F(GtkShellTest, NavigationAwayFromTheAppIsRefused) {
  open(main_window_spec());
  js("main", "location.href = 'ftp://example.invalid/'; return true");
  // A click on a span inside a target=_blank ftp link is not intercepted either.
  js("main", "document.getElementById('inner').click(); return true");
  // The page stays; a later round trip proves the loop handled the requests.
  EXPECT_EQ(js("main", "return location.href"), "\"nolva://localhost/index.html\"");
  EXPECT_EQ(shell().loads_finished("main"), 1);
}

TEST_F(GtkShellTest, CloseRequestGoesThroughTheWindowHook) {
  open(main_window_spec());
  w_->window_hook = [this](const std::string& label, WindowEvent& ev) {
    if (ev.kind() == WindowEvent::Kind::CloseRequested) {
      ev.prevent_close();
      (void)shell().hide(label);
    }
  };
  ASSERT_TRUE(shell().request_close("main"));
  EXPECT_TRUE(shell().has_window("main"));
  EXPECT_FALSE(shell().is_visible("main"));

  w_->window_hook = nullptr;
  const auto exits_before = w_->exits.size();
  ASSERT_TRUE(shell().request_close("main"));
  EXPECT_FALSE(shell().has_window("main"));
  // The last window gone, the shell asks to exit without a code.
  ASSERT_TRUE(shell().pump_until([&] { return w_->exits.size() > exits_before; }));
  EXPECT_EQ(w_->exits.back(), std::nullopt);
}

TEST_F(GtkShellTest, VaultSchemeAnswersNotFoundUntilItsHandlerIsSet) {
  open(main_window_spec());
  const std::string load_image =
      "return await new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); "
      "i.onerror = () => r('error'); i.src = 'vault://store/' + Math.random() + '.png'; })";
  EXPECT_EQ(js("main", load_image), "\"error\"");
  static const std::string kPng(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00"
      "\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78"
      "\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49"
      "\x45\x4e\x44\xae\x42\x60\x82",
      67);
  std::string seen_path;
  shell().set_scheme_handler("vault", [&](const SchemeRequest& r) {
    seen_path = r.path;
    return SchemeResponse{200, "image/png", {}, kPng};
  });
  EXPECT_EQ(js("main", load_image), "\"loaded\"");
  EXPECT_TRUE(seen_path.starts_with("/")) << seen_path;
  shell().set_scheme_handler("vault", nullptr);
}

TEST_F(GtkShellTest, AuxiliaryWindowSettingsAndZoom) {
  open(main_window_spec());
  const WindowSpec stage{.label = "agent-stage",
                         .url = "index.html#/agent-stage",
                         .width = 380,
                         .height = 320,
                         .min_width = 310,
                         .min_height = 220,
                         .decorations = false,
                         .always_on_top = true,
                         .skip_taskbar = true,
                         .placement = {Placement::Kind::At, 40, 30}};
  open(stage);
  EXPECT_EQ(js("agent-stage", "return location.hash"), "\"#/agent-stage\"");
  const auto size = shell().inner_size("agent-stage");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(380, 320));
  ASSERT_TRUE(shell().set_zoom("main", 1.1));
  EXPECT_EQ(js("main", "return true"), "true");
  // The page closes its own window through the shell, as its title bar does.
  std::vector<std::string> closed;
  w_->window_hook = [&](const std::string& label, WindowEvent& ev) {
    if (ev.kind() == WindowEvent::Kind::CloseRequested) closed.push_back(label);
  };
  // Fire and forget: the window, and the page's pending call with it, goes away.
  ASSERT_TRUE(shell().eval("agent-stage", "window.__NOLVA_IPC__.invoke('plugin:window|close')"));
  ASSERT_TRUE(shell().pump_until([&] { return !shell().has_window("agent-stage"); }));
  EXPECT_EQ(closed, std::vector<std::string>{"agent-stage"});
  const auto monitors = shell().monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ(monitors->front().width, 1920);
}

}  // namespace
}  // namespace nolva::shell
