// The start shared by the document viewers: fetch the file's bytes, keep a download copy, load
// the format's library; a newer run (another path, or the view gone) makes an older one stop.
import { useEffect, useState } from "react";
import { fileBytes } from "@/features/artifacts/api";

export interface DocumentFormat {
  mediaType: string;
  defaultName: string;
  /** the default error text's key (chat namespace) */
  errorKey: string;
}

export const FORMATS = {
  pdf: { mediaType: "application/pdf", defaultName: "document.pdf", errorKey: "viewer.pdfFailed" },
  docx: {
    mediaType: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    defaultName: "document.docx",
    errorKey: "viewer.docxFailed",
  },
  xlsx: {
    mediaType: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    defaultName: "spreadsheet.xlsx",
    errorKey: "viewer.xlsxFailed",
  },
  pptx: {
    mediaType: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    defaultName: "presentation.pptx",
    errorKey: "viewer.pptxFailed",
  },
} satisfies Record<string, DocumentFormat>;

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** An error: its message, or none (the viewer then shows its format's default text). */
export type ViewerError = { message: string };

export const failure = (err: unknown): ViewerError => ({ message: err instanceof Error ? err.message : typeof err === "string" ? err : "" });

export interface DocumentFile<L> {
  loading: boolean;
  error: ViewerError | null;
  name: string;
  bytes: Uint8Array | null;
  download: Blob | null;
  library: L | null;
  setError(e: ViewerError | null): void;
  setLoading(v: boolean): void;
}

interface State<L> {
  path: string | undefined;
  loading: boolean;
  error: ViewerError | null;
  name: string;
  bytes: Uint8Array | null;
  download: Blob | null;
  library: L | null;
}

const NO_PATH = "__no_path__";

/**
 * Runs the common start whenever `filePath` changes. `loadLibrary` is the format's dynamic import;
 * `keepLoading` leaves the loading flag on after the library arrived (the viewer ends it once it
 * has rendered).
 */
export function useDocumentFile<L>(
  filePath: string | undefined,
  format: DocumentFormat,
  loadLibrary: () => Promise<L>,
  { keepLoading = false } = {},
): DocumentFile<L> {
  const [state, setState] = useState<State<L>>({ path: filePath, loading: true, error: null, name: "", bytes: null, download: null, library: null });

  useEffect(() => {
    let live = true;
    if (!filePath) {
      setState({ path: filePath, loading: false, error: { message: NO_PATH }, name: "", bytes: null, download: null, library: null });
      return;
    }
    setState({ path: filePath, loading: true, error: null, name: "", bytes: null, download: null, library: null });
    (async () => {
      try {
        const answer = await fileBytes(filePath);
        if (!live) return;
        const bytes = decodeBase64(answer?.content_base64 ?? "");
        const download = new Blob([bytes as BlobPart], { type: format.mediaType });
        const name = answer?.name ?? "";
        setState((s) => ({ ...s, name, bytes, download }));
        const library = await loadLibrary();
        if (!live) return;
        setState((s) => ({ ...s, library, loading: keepLoading ? s.loading : false }));
      } catch (err) {
        if (!live) return;
        setState((s) => ({ ...s, error: failure(err), loading: false }));
      }
    })();
    return () => {
      live = false;
    };
    // The format and the loader are fixed per viewer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filePath]);

  // A state left from the previous path is never shown.
  const stale = state.path !== filePath;
  return {
    loading: stale || state.loading,
    error: stale ? null : state.error,
    name: stale ? "" : state.name,
    bytes: stale ? null : state.bytes,
    download: stale ? null : state.download,
    library: stale ? null : state.library,
    setError: (e) => setState((s) => (s.path === filePath ? { ...s, error: e, loading: false } : s)),
    setLoading: (v) => setState((s) => (s.path === filePath ? { ...s, loading: v } : s)),
  };
}

export const isNoPath = (e: ViewerError) => e.message === NO_PATH;
