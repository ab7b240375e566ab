"use client";
// PDF files: one page at a time with its text and link layers, and page controls.
import { useMemo, useState, useEffect } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { useTranslation } from "react-i18next";
import { ToolButton } from "@/features/artifacts/components/toolbar";
import { Spinner } from "@/features/artifacts/components/toolbar";
import { FORMATS, useDocumentFile } from "@/features/artifacts/components/viewers/document-file";
import { DocumentToolbar, ViewerError } from "@/features/artifacts/components/viewers/document-frame";

const loadLibrary = () => import("@/features/artifacts/components/viewers/pdf-library");

export default function PdfRenderer({ filePath }: { filePath?: string }) {
  const { t } = useTranslation("chat");
  const file = useDocumentFile(filePath, FORMATS.pdf, loadLibrary);
  const [pages, setPages] = useState(0);
  const [page, setPage] = useState(1);
  useEffect(() => {
    setPages(0);
    setPage(1);
  }, [filePath]);
  // The engine takes the buffer over, so it gets its own copy, once per file.
  const source = useMemo(() => (file.bytes ? { data: file.bytes.slice() } : null), [file.bytes]);

  if (file.error) return <ViewerError file={file} format={FORMATS.pdf} />;
  const lib = file.library;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="pdf-viewer">
      <DocumentToolbar file={file} format={FORMATS.pdf} truncate>
        {pages > 1 && (
          <>
            <ToolButton label={t("viewer.previousPage")} testId="pdf-previous" disabled={page <= 1} onClick={() => setPage((p) => Math.max(1, p - 1))}>
              <ChevronLeft />
            </ToolButton>
            <span className="px-1 text-xs tabular-nums text-fg-secondary" data-testid="pdf-page">
              {page} / {pages}
            </span>
            <ToolButton label={t("viewer.nextPage")} testId="pdf-next" disabled={page >= pages} onClick={() => setPage((p) => Math.min(pages, p + 1))}>
              <ChevronRight />
            </ToolButton>
          </>
        )}
      </DocumentToolbar>
      <div className="relative min-h-0 flex-1 overflow-auto bg-surface-secondary">
        {(file.loading || !lib) && <Spinner cover />}
        {lib && source && (
          <div className="flex min-w-fit justify-center p-4">
            <lib.Document
              file={source}
              loading=""
              onLoadSuccess={(doc: { numPages: number }) => {
                setPages(doc.numPages);
                setPage(1);
              }}
              error={<div className="p-6 text-sm text-destructive" data-testid="pdf-engine-error">{t("viewer.pdfFailed")}</div>}
            >
              <lib.Page
                pageNumber={page}
                loading=""
                renderTextLayer
                renderAnnotationLayer
                error={<div className="p-6 text-sm text-destructive">{t("viewer.pdfPageFailed")}</div>}
              />
            </lib.Document>
          </div>
        )}
      </div>
    </div>
  );
}
