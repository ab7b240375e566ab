"use client";
// Presentations: the slide renderer draws into its own element; whatever it draws is kept free of
// scripts, event attributes and script addresses as it appears.
import { useEffect, useRef } from "react";
import { Spinner } from "@/features/artifacts/components/toolbar";
import { FORMATS, useDocumentFile } from "@/features/artifacts/components/viewers/document-file";
import { DocumentToolbar, ViewerError } from "@/features/artifacts/components/viewers/document-frame";
import { stripActiveContent } from "@/features/artifacts/sanitize";

const loadLibrary = () => import("pptx-preview");

export default function PptxRenderer({ filePath }: { filePath?: string }) {
  const file = useDocumentFile(filePath, FORMATS.pptx, loadLibrary);
  const target = useRef<HTMLDivElement>(null);
  const { bytes, library } = file;

  useEffect(() => {
    const el = target.current;
    if (!el || !bytes || !library) return;
    el.replaceChildren();
    const guard = new MutationObserver(() => stripActiveContent(el));
    guard.observe(el, { subtree: true, childList: true, attributes: true });
    const width = Math.max(320, el.clientWidth - 32);
    const previewer = library.init(el, { width, height: Math.round((width * 9) / 16), mode: "slide" });
    // A presentation the renderer cannot show leaves the view as it is.
    previewer
      .preview(bytes.slice().buffer)
      .then(() => stripActiveContent(el))
      .catch(() => {});
    return () => {
      guard.disconnect();
      try {
        previewer.destroy();
      } catch {
        // already gone
      }
      el.replaceChildren();
    };
  }, [bytes, library]);

  if (file.error) return <ViewerError file={file} format={FORMATS.pptx} />;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="pptx-viewer">
      <DocumentToolbar file={file} format={FORMATS.pptx} truncate />
      <div className="relative min-h-0 flex-1 overflow-auto bg-surface-secondary p-4">
        {file.loading && <Spinner cover />}
        {/* Slides are drawn on white; text without a colour of its own is black, in either theme. */}
        <div ref={target} className="flex justify-center text-black" data-testid="pptx-content" />
      </div>
    </div>
  );
}
