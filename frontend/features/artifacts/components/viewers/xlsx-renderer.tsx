"use client";
// Spreadsheets: each sheet converted into a table, cleaned, with a tab per sheet.
import { useEffect, useState } from "react";
import { Spinner } from "@/features/artifacts/components/toolbar";
import { FORMATS, failure, useDocumentFile } from "@/features/artifacts/components/viewers/document-file";
import { DocumentToolbar, ViewerError } from "@/features/artifacts/components/viewers/document-frame";
import { sanitizeMarkup } from "@/features/artifacts/sanitize";
import { joinClassNames as cn } from "@/shared/utils";

const loadLibrary = () => import("@e965/xlsx");

interface Sheet {
  name: string;
  html: string;
}

export default function XlsxRenderer({ filePath }: { filePath?: string }) {
  const file = useDocumentFile(filePath, FORMATS.xlsx, loadLibrary, { keepLoading: true });
  const [sheets, setSheets] = useState<{ bytes: Uint8Array; list: Sheet[] } | null>(null);
  const [shown, setShown] = useState(0);
  const { bytes, library, setError, setLoading } = file;

  useEffect(() => {
    if (!bytes || !library) return;
    try {
      const book = library.read(bytes, { type: "array" });
      const list = book.SheetNames.map((name) => ({
        name,
        html: sanitizeMarkup(library.utils.sheet_to_html(book.Sheets[name], { id: "xlsx-table", editable: false })),
      }));
      setSheets({ bytes, list });
      setShown(0);
      setLoading(false);
    } catch (err) {
      setError(failure(err));
    }
    // setError and setLoading act on the current path only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bytes, library]);

  if (file.error) return <ViewerError file={file} format={FORMATS.xlsx} />;
  const list = sheets && sheets.bytes === bytes ? sheets.list : null;
  if (file.loading || !list) return <Spinner />;
  const sheet = list[Math.min(shown, list.length - 1)];
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="xlsx-viewer">
      <DocumentToolbar file={file} format={FORMATS.xlsx} />
      {list.length > 1 && (
        <div className="flex shrink-0 overflow-x-auto border-b border-line bg-surface-secondary" role="tablist" data-testid="xlsx-tabs">
          {list.map((s, i) => (
            <button
              key={`${i}-${s.name}`}
              type="button"
              role="tab"
              aria-selected={i === shown}
              onClick={() => setShown(i)}
              className={cn(
                "shrink-0 whitespace-nowrap px-3 py-1.5 text-xs focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring",
                i === shown ? "bg-surface-primary text-fg-primary" : "text-fg-tertiary hover:text-fg-secondary",
              )}
            >
              {s.name}
            </button>
          ))}
        </div>
      )}
      <div
        className="xlsx-preview-container min-h-0 flex-1 overflow-auto bg-surface-primary"
        data-testid="xlsx-content"
        dangerouslySetInnerHTML={{ __html: sheet?.html ?? "" }}
      />
    </div>
  );
}
