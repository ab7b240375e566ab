"use client";
// Word-processing documents, rendered into page markup that is cleaned before it is shown.
import { useEffect, useRef } from "react";
import { Spinner } from "@/features/artifacts/components/toolbar";
import { FORMATS, failure, useDocumentFile } from "@/features/artifacts/components/viewers/document-file";
import { DocumentToolbar, ViewerError } from "@/features/artifacts/components/viewers/document-frame";
import { sanitizeTree } from "@/features/artifacts/sanitize";

const loadLibrary = () => import("docx-preview");

export default function DocxRenderer({ filePath }: { filePath?: string }) {
  const file = useDocumentFile(filePath, FORMATS.docx, loadLibrary, { keepLoading: true });
  const target = useRef<HTMLDivElement>(null);
  const { bytes, library, setError, setLoading } = file;

  useEffect(() => {
    const el = target.current;
    if (!el || !bytes || !library) return;
    let live = true;
    el.replaceChildren();
    // Rendered away from the document first, so nothing of it is live before it is cleaned.
    const staging = document.createElement("div");
    library
      .renderAsync(bytes.slice().buffer, staging, undefined, {
        inWrapper: true,
        ignoreWidth: false,
        ignoreHeight: true,
        ignoreFonts: false,
        breakPages: true,
        ignoreLastRenderedPageBreak: true,
        experimental: false,
        trimXmlDeclaration: true,
        useBase64URL: true,
      })
      .then(() => {
        if (!live) return;
        sanitizeTree(staging);
        el.replaceChildren(...Array.from(staging.childNodes));
        setLoading(false);
      })
      .catch((err: unknown) => live && setError(failure(err)));
    return () => {
      live = false;
    };
    // setError and setLoading act on the current path only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bytes, library]);

  if (file.error) return <ViewerError file={file} format={FORMATS.docx} />;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="docx-viewer">
      <DocumentToolbar file={file} format={FORMATS.docx} />
      <div className="relative min-h-0 flex-1 overflow-auto bg-white">
        {file.loading && <Spinner cover />}
        <div ref={target} className="docx-container" data-testid="docx-content" />
      </div>
    </div>
  );
}
