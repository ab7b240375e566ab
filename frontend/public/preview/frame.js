// The preview frame: it takes the document to show from the page that embeds it, once. It is
// loaded into a frame sandboxed to scripts only, so whatever it shows has no origin of its own.
(function () {
  if (window.parent === window) return;
  function onMessage(event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || data.type !== "preview-document" || typeof data.html !== "string") return;
    window.removeEventListener("message", onMessage);
    document.open();
    document.write(data.html);
    document.close();
  }
  window.addEventListener("message", onMessage);
  window.parent.postMessage({ type: "preview-ready" }, "*");
})();
