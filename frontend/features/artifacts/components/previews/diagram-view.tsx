"use client";
// A Mermaid diagram drawn by the shared renderer in the current theme, or its source.
import { useEffect, useState } from "react";
import { Code2, Eye } from "lucide-react";
import { useTheme } from "next-themes";
import { useTranslation } from "react-i18next";
import { SourceBlock, Toolbar, ToolButton } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";
import { RenderErrorButton } from "@/features/artifacts/components/previews/render-error-button";
import { initDiagrams, isReady, onReadyChange, renderMermaid } from "@/shared/diagram";

export function DiagramView({ content }: PreviewProps) {
  const { t } = useTranslation("chat");
  const { resolvedTheme } = useTheme();
  const [source, setSource] = useState(false);
  const [ready, setReady] = useState(isReady());
  const [result, setResult] = useState<{ svg?: string; error?: string } | null>(null);
  useEffect(() => onReadyChange(() => setReady(isReady())), []);
  useEffect(() => {
    void initDiagrams(resolvedTheme === "light" ? "light" : "dark").catch(() => {});
  }, [resolvedTheme]);
  useEffect(() => {
    if (!ready || source) return;
    let live = true;
    setResult(null);
    renderMermaid(content)
      .then((r) => live && setResult({ svg: r.svg }))
      .catch((e: unknown) => live && setResult({ error: (e instanceof Error ? e.message : "") || "" }));
    return () => {
      live = false;
    };
  }, [content, ready, source, resolvedTheme]);

  let body;
  if (source) body = <SourceBlock text={content} />;
  else if (!ready) body = <div className="flex flex-1 items-center justify-center text-sm text-fg-tertiary">{t("viewer.loadingDiagram")}</div>;
  else if (result?.error !== undefined) {
    const message = result.error || t("viewer.diagramFailed");
    body = (
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
        <div className="text-sm text-destructive" data-testid="diagram-error">
          {t("viewer.diagramError", { message })}
        </div>
        <RenderErrorButton error={result.error || "Failed to render diagram"} artifactType="Mermaid diagram" />
      </div>
    );
  } else
    body = (
      <div className="min-h-0 flex-1 overflow-auto p-4">
        {/* The renderer runs at its strict security level: labels carry no markup or scripts. */}
        <div className="mermaid-container" data-testid="diagram-svg" dangerouslySetInnerHTML={{ __html: result?.svg ?? "" }} />
      </div>
    );
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="diagram-view">
      <Toolbar label={source ? t("viewer.source") : t("viewer.diagram")}>
        <ToolButton label={source ? t("viewer.showDiagram") : t("viewer.showSource")} testId="preview-source-toggle" onClick={() => setSource((s) => !s)}>
          {source ? <Eye /> : <Code2 />}
        </ToolButton>
      </Toolbar>
      {body}
    </div>
  );
}
