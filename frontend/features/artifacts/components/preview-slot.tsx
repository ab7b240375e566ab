"use client";
// The views the artifact body picks by type. The component preview and the document viewers,
// with their rendering libraries, are loaded only when first shown.
import { lazy, Suspense, type ComponentType } from "react";
import { Skeleton } from "@/shared/ui/primitives";
import { CodeView } from "@/features/artifacts/components/previews/code-view";
import type { PreviewProps, PreviewView } from "@/features/artifacts/components/previews/preview-props";

export { CodeView };


function onDemand(load: () => Promise<{ default: ComponentType<PreviewProps> }>): PreviewView {
  const View = lazy(load);
  return function OnDemand(props: PreviewProps) {
    return (
      <Suspense fallback={<Skeleton className="size-full rounded-none" data-testid="preview-skeleton" />}>
        <View {...props} />
      </Suspense>
    );
  };
}

const DOCUMENT_VIEWS: Record<string, PreviewView> = {
  pdf: onDemand(() => import("@/features/artifacts/components/viewers/pdf-renderer")),
  docx: onDemand(() => import("@/features/artifacts/components/viewers/docx-renderer")),
  xlsx: onDemand(() => import("@/features/artifacts/components/viewers/xlsx-renderer")),
  pptx: onDemand(() => import("@/features/artifacts/components/viewers/pptx-renderer")),
};

const TEXT_VIEWS: Record<string, PreviewView> = {
  code: CodeView,
  // The richer views are loaded on first use too, so the chat pages' first load carries none of them.
  markdown: onDemand(() => import("@/features/artifacts/components/previews/markdown-view").then((m) => ({ default: m.MarkdownView }))),
  svg: onDemand(() => import("@/features/artifacts/components/previews/svg-view").then((m) => ({ default: m.SvgView }))),
  mermaid: onDemand(() => import("@/features/artifacts/components/previews/diagram-view").then((m) => ({ default: m.DiagramView }))),
  html: onDemand(() => import("@/features/artifacts/components/previews/html-preview").then((m) => ({ default: m.HtmlPreview }))),
  react: onDemand(() => import("@/features/artifacts/components/previews/react-renderer")),
  csv: onDemand(() => import("@/features/artifacts/components/previews/table-view").then((m) => ({ default: m.TableView }))),
};

export function previewViewFor(type: string): PreviewView {
  return TEXT_VIEWS[type] ?? CodeView;
}

/** Types whose files are read by a document viewer from their bytes, not from their text. */
export const DOCUMENT_TYPES = new Set(Object.keys(DOCUMENT_VIEWS));

export function documentViewFor(type: string): PreviewView | null {
  return DOCUMENT_VIEWS[type] ?? null;
}
