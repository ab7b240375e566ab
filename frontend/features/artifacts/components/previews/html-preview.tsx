"use client";
// A web page in a frame that may run scripts and nothing else: no access to the interface's
// origin, storage or cookies, no pop-ups, forms or navigation of the main window.
import { useState } from "react";
import { Code2, Eye, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { SourceBlock, Toolbar, ToolButton } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/preview-slot";

export const FRAME_SANDBOX = "allow-scripts";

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
        <iframe
          key={generation}
          title={title || t("viewer.htmlPreview")}
          sandbox={FRAME_SANDBOX}
          srcDoc={content}
          className="min-h-0 w-full flex-1 border-0 bg-white"
          data-testid="preview-frame"
        />
      )}
    </div>
  );
}
