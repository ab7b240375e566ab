"use client";
// The component preview: the artifact's code transpiled and rendered inside a sandboxed frame;
// errors that the frame reports offer the repair request.
import { useEffect, useMemo, useRef, useState } from "react";
import { Code2, Eye, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { SourceBlock, Toolbar, ToolButton } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";
import { hash } from "@/features/artifacts/components/previews/html-preview";
import { PreviewFrame } from "@/features/artifacts/components/previews/preview-frame";
import { RenderErrorButton } from "@/features/artifacts/components/previews/render-error-button";
import { buildPreviewPage } from "@/features/artifacts/preview-page";

/** The error text of a frame message, when it is a preview error from `frame`. */
export function frameError(event: MessageEvent, frame: Window | null | undefined): string | null {
  if (!frame || event.source !== frame) return null;
  const data = event.data as { type?: unknown; error?: unknown } | null;
  if (!data || typeof data !== "object" || data.type !== "artifact-error" || typeof data.error !== "string") return null;
  return data.error;
}

export default function ReactRenderer({ content: code, title }: PreviewProps) {
  const { t } = useTranslation("chat");
  const [source, setSource] = useState(false);
  const [generation, setGeneration] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const page = useMemo(() => buildPreviewPage(code), [code]);
  useEffect(() => setError(null), [code]);
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const text = frameError(e, frame.current?.contentWindow);
      if (text !== null) setError(text);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="react-preview">
      <Toolbar label={source ? t("viewer.source") : t("viewer.preview")}>
        {!source && (
          <ToolButton
            label={t("viewer.refresh")}
            testId="preview-refresh"
            onClick={() => {
              setError(null);
              setGeneration((g) => g + 1);
            }}
          >
            <RefreshCw />
          </ToolButton>
        )}
        <ToolButton label={source ? t("viewer.showPreview") : t("viewer.showSource")} testId="preview-source-toggle" onClick={() => setSource((s) => !s)}>
          {source ? <Eye /> : <Code2 />}
        </ToolButton>
      </Toolbar>
      {source ? (
        <SourceBlock text={code} />
      ) : (
        <>
          <PreviewFrame key={`${generation}:${hash(page)}`} frameRef={frame} html={page} title={title || t("viewer.reactPreview")} />
          {error !== null && (
            <div className="shrink-0 border-t border-line bg-surface-primary p-2" data-testid="react-error-bar">
              <RenderErrorButton error={error} artifactType="React component" artifactTitle={title} />
            </div>
          )}
        </>
      )}
    </div>
  );
}
