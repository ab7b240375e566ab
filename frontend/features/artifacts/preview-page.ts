// The document of the component preview frame. The four scripts come from the export
// (public/vendor, filled from npm at build time), never from another host.
export const PREVIEW_SCRIPTS = ["/vendor/react.min.js", "/vendor/babel.min.js", "/vendor/tailwind.min.js"];

export const NO_COMPONENT = "No component found. Export a default function component or define an App function.";

/** A JavaScript string literal that cannot end the script element it stands in ("<" as \u003c). */
export function scriptLiteral(text: string): string {
  return JSON.stringify(text)
    .replace(/</g, "\\u003c")
    .replace(/>/g, "\\u003e")
    .replace(/\u2028/g, "\\u2028")
    .replace(/\u2029/g, "\\u2029");
}

// Runs in the frame: transpile the code (JSX, type annotations, module syntax), run it as a
// script so its top-level App or Default is global, then render that component.
const BOOT = `
(function () {
  var errorBox = document.getElementById("error");
  function report(text) {
    errorBox.style.display = "block";
    errorBox.textContent = text;
    try { parent.postMessage({ type: "artifact-error", error: text }, "*"); } catch (e) {}
  }
  function describe(e) {
    return e && e.message !== undefined ? e.message + "\\n" + (e.stack || "") : String(e);
  }
  window.__reportError = report;
  window.addEventListener("error", function (ev) { report(describe(ev.error || ev.message)); });
  window.addEventListener("unhandledrejection", function (ev) { report(describe(ev.reason)); });
  window.exports = {};
  window.module = { exports: window.exports };
  window.require = function (name) {
    if (name === "react") return window.React;
    if (name === "react-dom" || name === "react-dom/client") return window.ReactDOM;
    throw new Error("Cannot import " + name + " in a preview");
  };
  window.__start = function (App, Default) {
    var C = App || Default || window.exports.default || (window.module.exports && window.module.exports.default);
    if (typeof C !== "function" && !(C && typeof C === "object")) { report(${JSON.stringify(NO_COMPONENT)}); return; }
    var root = window.ReactDOM.createRoot(document.getElementById("root"), {
      onUncaughtError: function (e) { report(describe(e)); },
    });
    root.render(window.React.createElement(C));
  };
  try {
    var out = Babel.transform(SOURCE, {
      filename: "artifact.tsx",
      sourceType: "module",
      presets: [["typescript", { isTSX: true, allExtensions: true }], ["react", {}]],
      plugins: ["transform-modules-commonjs"],
    }).code;
    var s = document.createElement("script");
    s.text = out + "\\n;window.__start(typeof App !== 'undefined' ? App : undefined, typeof Default !== 'undefined' ? Default : undefined);";
    document.body.appendChild(s);
  } catch (e) {
    report(describe(e));
  }
})();`;

export function buildPreviewPage(code: string): string {
  const scripts = PREVIEW_SCRIPTS.map((src) => `<script src="${src}"></script>`).join("\n");
  return `<!DOCTYPE html>
<html>
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
${scripts}
<style>
body { margin: 0; font-family: system-ui, sans-serif; }
#root { min-height: 100vh; }
#root:empty { min-height: 0; }
#error { color: #ef4444; padding: 16px; font-family: monospace; white-space: pre-wrap; }
</style>
</head>
<body>
<div id="root"></div>
<div id="error" style="display:none"></div>
<script>var SOURCE = ${scriptLiteral(code)};${BOOT}</script>
</body>
</html>`;
}
