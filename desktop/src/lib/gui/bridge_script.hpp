// The script the shell puts into the top frame of its own pages: the one bridge object,
// drag regions, the page's background. `token` authenticates its messages, so frames below cannot use the bridge.
#pragma once
#include <string>

namespace velmora::desktop {

// Returns the JavaScript that MainWindow injects at document start, with its placeholder replaced
// by `token`. The script stops early in a subframe or when the bridge object already exists.
// Otherwise it defines a frozen, non-configurable `__VELMORA_INTERNALS__`. Its invoke posts
// {token, cmd, args} on the reply channel and unwraps the {ok, value} answer. Its listen keeps
// each handler in a Map under a counter id, which the shell later passes back to `_dispatch`. The
// script also reports body background changes and turns left presses on drag regions into drag or
// maximize commands.
inline std::string bridge_script(const std::string& token) {
  // The raw literal lets the JavaScript keep its quotes unescaped. The mousedown handler is
  // registered in the capture phase (the trailing true), so it sees the press before the page's
  // own handlers do. A press whose target sits inside an interactive element of the same region is
  // left to the page.
  std::string s = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__VELMORA_INTERNALS__) return;
  var token = "@TOKEN@";
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!channel) return;
  var callbacks = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    return channel.postMessage({ token: token, cmd: String(cmd), args: args === undefined ? {} : args }).then(function (r) {
      if (r && r.ok) return r.value;
      throw (r ? r.value : "bridge failure");
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    callbacks.set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function unlisten() {
        if (!callbacks.delete(id)) return;
        invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
      };
    }, function (e) { callbacks.delete(id); throw e; });
  }
  function dispatch(id, event, payload) {
    var cb = callbacks.get(id);
    if (cb) { try { cb({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); } }
  }
  Object.defineProperty(window, "__VELMORA_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, listen: listen, _dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
  // The page's background goes to the shell, which paints it before the next page loads.
  var paint = window.webkit.messageHandlers.velmoraBackground;
  if (paint) {
    var shown = "";
    var report = function () {
      if (!document.body) return;
      var color = getComputedStyle(document.body).backgroundColor;
      if (!color || color === shown) return;
      shown = color;
      paint.postMessage({ token: token, color: color });
    };
    new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ["class", "style"] });
    document.addEventListener("DOMContentLoaded", report);
  }
  var interactive = "a,button,input,textarea,select,label,[role=button],[contenteditable],[data-velmora-no-drag]";
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest("[data-velmora-drag-region]");
    if (!region) return;
    var hit = e.target.closest(interactive);
    if (hit && region.contains(hit)) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(function () {});
  }, true);
})();)JS";
  // The placeholder stands once in the script, inside the string literal assigned to `token`.
  auto at = s.find("@TOKEN@");
  // Seven is the placeholder's length, so the whole marker is swapped for the token and the
  // surrounding quotes stay intact.
  s.replace(at, 7, token);
  return s;
}

}  // namespace velmora::desktop
