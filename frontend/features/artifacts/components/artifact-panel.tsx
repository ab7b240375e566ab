"use client";
// The artifact panel: header with type badge, versions and navigation, the width handle, and a
// body that shows the active record by its type.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  ChevronLeft,
  ChevronRight,
  Code2,
  FileText,
  GitBranch,
  Globe,
  Image as ImageIcon,
  LayoutDashboard,
  Loader2,
  Presentation,
  Sheet as SheetIcon,
  type LucideIcon,
} from "lucide-react";
import { PanelCloseButton, PanelColumn, PanelSheet } from "@/shared/ui/side-panel";
import { errorDetail } from "@/shared/api/client";
import { MIN_PANEL_WIDTH, useArtifactStore, type Artifact } from "@/features/artifacts/artifact-store";
import { fileTypeOf, languageOf } from "@/features/artifacts/file-types";
import { fileText } from "@/features/artifacts/api";
import { DOCUMENT_TYPES, documentViewFor, previewViewFor } from "@/features/artifacts/components/preview-slot";

const BADGES: Record<string, LucideIcon> = {
  react: LayoutDashboard,
  html: Globe,
  svg: ImageIcon,
  code: Code2,
  markdown: FileText,
  mermaid: GitBranch,
  docx: FileText,
  xlsx: SheetIcon,
  pdf: FileText,
  pptx: Presentation,
  csv: SheetIcon,
  "file-preview": FileText,
};

/** The badge of a type: the translation key of its label and its icon; unknown types are code. */
export function badgeOf(type: string): [string, LucideIcon] {
  const known = type in BADGES ? type : "code";
  return [`badge_${known}`, BADGES[known]];
}

const iconButton =
  "flex size-7 items-center justify-center rounded-md text-fg-secondary hover:bg-surface-secondary disabled:opacity-40 disabled:hover:bg-transparent focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

const RESIZE_STEP = 16;

export function PanelResizeHandle() {
  const { t } = useTranslation("chat");
  const setWidth = useArtifactStore((s) => s.setWidth);
  const drag = useRef<{ x: number; width: number } | null>(null);
  useEffect(() => {
    const move = (e: MouseEvent) => {
      if (!drag.current) return;
      setWidth(drag.current.width + drag.current.x - e.clientX);
    };
    const up = () => {
      if (!drag.current) return;
      drag.current = null;
      document.body.style.userSelect = "";
      document.body.style.cursor = "";
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
    return () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
      up();
    };
  }, [setWidth]);
  const width = useArtifactStore((s) => s.panelWidth);
  const onKeyDown = (e: React.KeyboardEvent) => {
    // The handle sits on the panel's left edge: left widens, right narrows.
    const step = e.shiftKey ? RESIZE_STEP * 4 : RESIZE_STEP;
    const next =
      e.key === "ArrowLeft" ? width + step : e.key === "ArrowRight" ? width - step : e.key === "Home" ? MIN_PANEL_WIDTH : e.key === "End" ? Infinity : null;
    if (next === null) return;
    e.preventDefault();
    setWidth(next);
  };
  return (
    <div
      role="separator"
      tabIndex={0}
      aria-orientation="vertical"
      aria-label={t("resizePanel")}
      aria-valuemin={MIN_PANEL_WIDTH}
      aria-valuemax={Math.max(MIN_PANEL_WIDTH, Math.round(window.innerWidth * 0.75))}
      aria-valuenow={width}
      data-testid="artifact-resize-handle"
      onKeyDown={onKeyDown}
      className="group absolute inset-y-0 left-0 z-10 w-1 cursor-col-resize outline-none hover:bg-[color-mix(in_srgb,var(--brand-primary)_20%,transparent)] focus-visible:bg-[color-mix(in_srgb,var(--brand-primary)_20%,transparent)]"
      onMouseDown={(e) => {
        e.preventDefault();
        drag.current = { x: e.clientX, width: useArtifactStore.getState().panelWidth };
        document.body.style.userSelect = "none";
        document.body.style.cursor = "col-resize";
      }}
    >
      <div className="absolute inset-y-0 left-1/2 hidden w-[3px] -translate-x-1/2 bg-[color-mix(in_srgb,var(--brand-primary)_40%,transparent)] group-hover:block group-focus-visible:block group-focus-visible:bg-ring" />
    </div>
  );
}

export function ArtifactHeader() {
  const { t } = useTranslation("chat");
  const active = useArtifactStore((s) => s.activeArtifact);
  const artifacts = useArtifactStore((s) => s.artifacts);
  const activeIndex = useArtifactStore((s) => s.activeIndex);
  const versionIndex = useArtifactStore((s) => s.activeVersionIndex);
  const history = useArtifactStore((s) => s.versionHistory);
  const goToVersion = useArtifactStore((s) => s.goToVersion);
  const goPrev = useArtifactStore((s) => s.goPrev);
  const goNext = useArtifactStore((s) => s.goNext);
  const close = useArtifactStore((s) => s.close);
  if (!active) return null;
  const [labelKey, Icon] = badgeOf(active.type);
  const versions = active.identifier ? (history[active.identifier] ?? []) : [];
  return (
    <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line px-3" data-testid="artifact-header">
      <span className="flex shrink-0 items-center gap-1 rounded bg-surface-secondary px-1.5 py-0.5 text-[10px] font-semibold uppercase text-fg-secondary">
        <Icon className="size-3" />
        {t(labelKey)}
      </span>
      <h2 className="min-w-0 flex-1 truncate text-sm font-medium text-fg-primary" data-testid="artifact-title">
        {active.title}
      </h2>
      {versions.length > 1 && (
        <div className="flex shrink-0 items-center gap-0.5 text-xs text-fg-secondary">
          <button type="button" aria-label={t("previousVersion")} className={iconButton} disabled={versionIndex <= 0} onClick={() => goToVersion(versionIndex - 1)}>
            <ChevronLeft className="size-3.5" />
          </button>
          <span className="tabular-nums" data-testid="artifact-version">
            {t("versionOf", { n: versionIndex + 1, m: versions.length })}
          </span>
          <button
            type="button"
            aria-label={t("nextVersion")}
            className={iconButton}
            disabled={versionIndex >= versions.length - 1}
            onClick={() => goToVersion(versionIndex + 1)}
          >
            <ChevronRight className="size-3.5" />
          </button>
        </div>
      )}
      {artifacts.length > 1 && (
        <div className="flex shrink-0 items-center gap-0.5 text-xs text-fg-secondary">
          <button type="button" aria-label={t("previousArtifact")} className={iconButton} disabled={activeIndex <= 0} onClick={goPrev}>
            <ChevronLeft className="size-3.5" />
          </button>
          <span className="tabular-nums" data-testid="artifact-position">
            {activeIndex + 1}/{artifacts.length}
          </span>
          <button type="button" aria-label={t("nextArtifact")} className={iconButton} disabled={activeIndex >= artifacts.length - 1} onClick={goNext}>
            <ChevronRight className="size-3.5" />
          </button>
        </div>
      )}
      <PanelCloseButton onClick={close} label={t("close")} />
    </header>
  );
}

function Centered({ children, className = "text-fg-tertiary" }: { children: React.ReactNode; className?: string }) {
  return <div className={`flex h-full items-center justify-center p-6 text-center text-sm ${className}`}>{children}</div>;
}

export function FilePreview({ filePath, content, language }: { filePath?: string; content?: string; language?: string }) {
  const { t } = useTranslation("chat");
  const type = filePath ? fileTypeOf(filePath) : null;
  const [loaded, setLoaded] = useState<{ path: string; text?: string; error?: string } | null>(null);
  const needsLoad = !!filePath && !content && !(type && DOCUMENT_TYPES.has(type));

  useEffect(() => {
    if (!needsLoad || !filePath) return;
    let current = true;
    setLoaded(null);
    fileText(filePath)
      .then((text) => current && setLoaded({ path: filePath, text }))
      .catch((err: unknown) => current && setLoaded({ path: filePath, error: errorDetail(err) || (err instanceof Error ? err.message : "") }));
    return () => {
      current = false;
    };
  }, [needsLoad, filePath]);

  if (type && DOCUMENT_TYPES.has(type)) {
    const Document = documentViewFor(type)!;
    return <Document content="" filePath={filePath} title={filePath} />;
  }
  let text = content || "";
  if (!text && needsLoad) {
    if (!loaded || loaded.path !== filePath) {
      return (
        <Centered>
          <Loader2 className="size-5 animate-spin" aria-label={t("loading")} />
        </Centered>
      );
    }
    if (loaded.error !== undefined) return <Centered className="text-destructive">{loaded.error || t("failedLoadFile")}</Centered>;
    text = loaded.text ?? "";
  }
  if (!text) return <Centered>{t("noContentAvailable")}</Centered>;
  const viewType = type && ["html", "svg", "markdown", "mermaid", "react", "csv"].includes(type) ? type : "code";
  const View = previewViewFor(viewType);
  return <View content={text} language={viewType === "code" ? language || (filePath ? languageOf(filePath) : "") : language} title={filePath} filePath={filePath} />;
}

export function ArtifactBody() {
  const { t } = useTranslation("chat");
  const active = useArtifactStore((s) => s.activeArtifact);
  if (!active) return <Centered>{t("noArtifactSelected")}</Centered>;
  return (
    <div className="min-h-0 flex-1 overflow-hidden" data-testid="artifact-body">
      <ActiveView artifact={active} />
    </div>
  );
}

function ActiveView({ artifact }: { artifact: Artifact }) {
  // A file named in an answer arrives without its text: the file preview loads it.
  if (artifact.type === "file-preview" || (!artifact.content && artifact.filePath && !DOCUMENT_TYPES.has(artifact.type)))
    return <FilePreview filePath={artifact.filePath} content={artifact.content} language={artifact.language} />;
  if (DOCUMENT_TYPES.has(artifact.type)) {
    const Document = documentViewFor(artifact.type)!;
    return <Document content="" filePath={artifact.filePath} title={artifact.title} />;
  }
  const View = previewViewFor(artifact.type);
  return <View content={artifact.content} language={artifact.language} title={artifact.title} filePath={artifact.filePath} />;
}

export function ArtifactPanel({ wide }: { wide: boolean }) {
  const { t } = useTranslation("chat");
  const isOpen = useArtifactStore((s) => s.isOpen);
  const width = useArtifactStore((s) => s.panelWidth);
  const close = useArtifactStore((s) => s.close);
  if (wide)
    return (
      <PanelColumn width={width} testId="artifact-panel">
        <PanelResizeHandle />
        <ArtifactHeader />
        <ArtifactBody />
      </PanelColumn>
    );
  return (
    <PanelSheet
      open={isOpen}
      onClose={close}
      title={t("artifactPreview")}
      description={t("artifactPreviewDesc")}
      size="wide"
      testId="artifact-panel"
    >
      <ArtifactHeader />
      <ArtifactBody />
    </PanelSheet>
  );
}
