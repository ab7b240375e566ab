"use client";
// Presentations: the slide renderer draws into its own element; whatever it draws is kept free of
// scripts, event attributes and script addresses as it appears.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { Spinner } from "@/features/artifacts/components/toolbar";
import { FORMATS, failure, useDocumentFile } from "@/features/artifacts/components/viewers/document-file";
import { DocumentToolbar, ViewerError } from "@/features/artifacts/components/viewers/document-frame";
import { stripActiveContent } from "@/features/artifacts/sanitize";

const loadLibrary = () => import("pptx-preview");

const THUMB_WIDTH = 160;

export default function PptxRenderer({ filePath }: { filePath?: string }) {
  const { t } = useTranslation("chat");
  const file = useDocumentFile(filePath, FORMATS.pptx, loadLibrary);
  const target = useRef<HTMLDivElement>(null);
  const strip = useRef<HTMLDivElement>(null);
  const { bytes, library } = file;
  const slideLabel = useRef(t);
  slideLabel.current = t;
  const setError = useRef(file.setError);
  setError.current = file.setError;

  useEffect(() => {
    const el = target.current;
    const thumbs = strip.current;
    if (!el || !thumbs || !bytes || !library) return;
    const guards = [el, thumbs].map((root) => {
      root.replaceChildren();
      const guard = new MutationObserver(() => stripActiveContent(root));
      guard.observe(root, { subtree: true, childList: true, attributes: true });
      return guard;
    });
    const width = Math.max(320, el.clientWidth - 32);
    const previewer = library.init(el, { width, height: Math.round((width * 9) / 16), mode: "slide" });
    const strips = library.init(thumbs, { width: THUMB_WIDTH, height: Math.round((THUMB_WIDTH * 9) / 16), mode: "list" });
    // A presentation the renderer cannot show is the viewer's error, not an empty slide with a
    // "0/0" counter. The renderer draws its slide counter before it has chosen the first slide
    // ("0/2"): set it again once it has.
    let gone = false;
    previewer
      .preview(bytes.slice().buffer)
      .then(() => {
        previewer.updatePagination();
        stripActiveContent(el);
      })
      .catch((err: unknown) => {
        if (!gone) setError.current(failure(err));
      });
    strips
      .preview(bytes.slice().buffer)
      .then(() => {
        stripActiveContent(thumbs);
        thumbs.querySelectorAll<HTMLElement>(".pptx-preview-slide-wrapper").forEach((slide, i) => {
          slide.tabIndex = 0;
          slide.setAttribute("role", "button");
          slide.setAttribute("aria-label", slideLabel.current("viewer.slide", { n: i + 1 }));
          const show = () => {
            previewer.renderSingleSlide(i);
            previewer.updatePagination();
          };
          slide.addEventListener("click", show);
          slide.addEventListener("keydown", (e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              show();
            }
          });
        });
      })
      .catch(() => {});
    return () => {
      gone = true;
      guards.forEach((g) => g.disconnect());
      for (const p of [previewer, strips]) {
        try {
          p.destroy();
        } catch {
          // already gone
        }
      }
      el.replaceChildren();
      thumbs.replaceChildren();
    };
  }, [bytes, library]);

  if (file.error) return <ViewerError file={file} format={FORMATS.pptx} />;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="pptx-viewer">
      <DocumentToolbar file={file} format={FORMATS.pptx} truncate />
      <div className="relative flex min-h-0 flex-1 flex-col bg-surface-secondary">
        {file.loading && <Spinner cover />}
        {/* Slides are drawn on white; text without a colour of its own is black, in either theme. */}
        <div className="min-h-0 flex-1 overflow-auto p-4">
          <div ref={target} className="flex justify-center text-black" data-testid="pptx-content" />
        </div>
        <div className="pptx-strip shrink-0 overflow-x-auto border-t border-line p-2 text-black" ref={strip} data-testid="pptx-thumbnails" />
      </div>
    </div>
  );
}
