"use client";
// A web page in the sandboxed preview frame.
import { useState } from "react";
import { Code2, Eye, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { SourceBlock, Toolbar, ToolButton } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";
import { PreviewFrame } from "@/features/artifacts/components/previews/preview-frame";

/** A short fingerprint of a text, so another content gets a new frame. */
export function hash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h;
}

export function HtmlPreview({ content, title }: PreviewProps) {
  const { t } = useTranslation("chat");
  const [source, setSource] = useState(false);
  const [generation, setGeneration] = useState(0);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="html-preview">
      <Toolbar label={source ? t("viewer.source") : t("viewer.preview")}>
        {!source && (
          <ToolButton label={t("viewer.refresh")} testId="preview-refresh" onClick={() => setGeneration((g) => g + 1)}>
            <RefreshCw />
          </ToolButton>
        )}
        <ToolButton label={source ? t("viewer.showPreview") : t("viewer.showSource")} testId="preview-source-toggle" onClick={() => setSource((s) => !s)}>
          {source ? <Eye /> : <Code2 />}
        </ToolButton>
      </Toolbar>
      {source ? (
        <SourceBlock text={content} />
      ) : (
        // A new key (refresh, other content) starts the page afresh in a new frame.
        <PreviewFrame key={`${generation}:${content.length}:${hash(content)}`} html={content} title={title || t("viewer.htmlPreview")} />
      )}
    </div>
  );
}
