"use client";
// The frame of the web-page and component previews. Sandboxed to scripts only: no access to the
// interface's origin, storage or cookies, no pop-ups, forms or navigation of the main window.
// Its document comes from the export's frame page, which takes the content by message: a page
// of its own gets a script policy that admits inline scripts, which no build could hash.
import { useEffect, useRef, type Ref } from "react";

export const FRAME_SANDBOX = "allow-scripts";
export const FRAME_PAGE = "/preview/frame.html";

export function PreviewFrame({ html, title, frameRef }: { html: string; title: string; frameRef?: Ref<HTMLIFrameElement> }) {
  const own = useRef<HTMLIFrameElement | null>(null);
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const frame = own.current?.contentWindow;
      if (!frame || e.source !== frame) return;
      const data = e.data as { type?: unknown } | null;
      if (data && typeof data === "object" && data.type === "preview-ready") frame.postMessage({ type: "preview-document", html }, "*");
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [html]);
  return (
    <iframe
      ref={(el) => {
        own.current = el;
        if (typeof frameRef === "function") frameRef(el);
        else if (frameRef) (frameRef as { current: HTMLIFrameElement | null }).current = el;
      }}
      title={title}
      sandbox={FRAME_SANDBOX}
      src={FRAME_PAGE}
      className="min-h-0 w-full flex-1 border-0 bg-white"
      data-testid="preview-frame"
    />
  );
}
