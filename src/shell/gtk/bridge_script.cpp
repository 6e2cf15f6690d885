#include "shell/gtk/bridge_script.hpp"

#include <boost/json/string.hpp>

#include "shell/context.hpp"
#include "util/json.hpp"

namespace nolva::shell {

namespace {

// The bridge. Only a page of the app origin in the top frame gets it; the message
// handler re-checks both on the native side.
constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  if (location.protocol !== __SCHEME__ + ":" || location.host !== "localhost") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const nonce = __NONCE__;
  const listeners = new Map();
  function invoke(cmd, args) {
    const message = JSON.stringify({ cmd: String(cmd), args: args == null ? {} : args, nonce });
    return post(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  }
  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  }
  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const h of Array.from(set)) {
      try {
        h({ event, payload });
      } catch (e) {
        console.error("[ipc] listener of " + event + " failed", e);
      }
    }
  }
  const bridge = Object.freeze({ windowLabel: __LABEL__, invoke, listen, __dispatch: dispatch });
  Object.defineProperty(window, "__NOLVA_IPC__", { value: bridge, writable: false, configurable: false });

  // Links that ask for a new window open in the desktop's browser.
  function onClick(e) {
    let el = e.target;
    while (el && !(el instanceof HTMLAnchorElement)) el = el.parentElement;
    if (!el) return;
    const href = el.href;
    if (!href || el.target !== "_blank") return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    invoke("plugin:shell|open", { path: href }).catch((err) => console.error("[ipc] open failed", err));
  }
  function install() {
    document.addEventListener("click", onClick);
  }
  if (document.readyState === "interactive" || document.readyState === "complete") install();
  else document.addEventListener("DOMContentLoaded", install);
})();
)JS";

void replace(std::string& s, std::string_view what, std::string_view with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

std::string js_string(std::string_view s) {
  return util::json::dump(boost::json::value(boost::json::string(s)));
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view nonce) {
  std::string s(kTemplate);
  replace(s, "__SCHEME__", js_string(kAppScheme));
  replace(s, "__NONCE__", js_string(nonce));
  replace(s, "__LABEL__", js_string(label));
  return s;
}

}  // namespace nolva::shell
