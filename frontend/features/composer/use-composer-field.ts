// The composer's text field: it grows with its text up to a limit, rewraps on a width change,
// and takes the caret when a chat opens and after a reply.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { COMPOSER_MAX_HEIGHT } from "@/shared/api/endpoints";

export function useComposerField(text: string, sessionId: string | null | undefined, isGenerating: boolean) {
  const area = useRef<HTMLTextAreaElement>(null);

  const grow = useCallback(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    // Empty, it is one line: WebKit measures the placeholder, wrapped at whatever width the field
    // had in its first layout, as content.
    el.style.height = el.value ? Math.max(28, Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT)) + "px" : "";
  }, []);
  useLayoutEffect(grow, [text, grow]);
  // A width change rewraps the text.
  useEffect(() => {
    const el = area.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      grow();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [grow]);

  const focusSoon = useCallback(() => {
    requestAnimationFrame(() => {
      area.current?.focus();
      grow();
    });
  }, [grow]);

  // Opening a chat puts the caret into the composer; after a reply only when nothing else has focus.
  useEffect(() => {
    focusSoon();
  }, [sessionId, focusSoon]);
  useEffect(() => {
    if (!isGenerating && (document.activeElement === document.body || document.activeElement === null)) focusSoon();
  }, [isGenerating, focusSoon]);

  return { area, focusSoon };
}
