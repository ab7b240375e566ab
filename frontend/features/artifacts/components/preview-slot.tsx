"use client";
// The views the artifact body picks by type. Text types show their text in the code view until a
// richer view is registered for them; the document types have no view of their own here.
import type { ComponentType } from "react";

export interface PreviewProps {
  content: string;
  language?: string;
  title?: string;
  filePath?: string;
}

export function CodeView({ content, language }: PreviewProps) {
  return (
    <pre
      className="h-full min-h-0 overflow-auto whitespace-pre p-4 font-mono text-xs leading-relaxed text-[var(--text-primary)]"
      data-testid="artifact-code-view"
      data-language={language || undefined}
    >
      <code>{content}</code>
    </pre>
  );
}

export type PreviewView = ComponentType<PreviewProps>;

const views = new Map<string, PreviewView>();

/** Registers the view of one artifact type (replacing the code view for that type). */
export function registerPreviewView(type: string, view: PreviewView): void {
  views.set(type, view);
}

export function previewViewFor(type: string): PreviewView {
  return views.get(type) ?? CodeView;
}

/** Types whose files are read by a document viewer from their bytes, not from their text. */
export const DOCUMENT_TYPES = new Set(["docx", "xlsx", "pdf", "pptx"]);

export function documentViewFor(type: string): PreviewView | null {
  return DOCUMENT_TYPES.has(type) ? (views.get(type) ?? null) : null;
}
