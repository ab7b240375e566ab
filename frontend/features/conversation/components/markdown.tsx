"use client";
// Reply and reasoning text as Markdown. The renderer and the math typesetter are large, so they load
// when the first text needs them, not with the page; until then the text shows as plain paragraphs
// in the same box, which keeps its place when the rendered form replaces it.
import { memo, useEffect, useRef, useSyncExternalStore } from "react";
import type { SourceRecord } from "@/shared/message-parts";
import { joinClassNames as cn } from "@/shared/utils";
import type { MathPlugins } from "@/features/conversation/components/markdown-math";

type Renderer = typeof import("@/features/conversation/components/markdown-render");

let renderer: Renderer | null = null;
let math: MathPlugins | null = null;
let loadingRenderer: Promise<void> | null = null;
let loadingMath: Promise<void> | null = null;
let version = 0;
const listeners = new Set<() => void>();

function loaded() {
  version += 1;
  for (const listener of listeners) listener();
}

// A failed load leaves the plain text and is tried again by the next text that mounts.
function loadRenderer() {
  loadingRenderer ??= import("@/features/conversation/components/markdown-render").then(
    (m) => {
      renderer = m;
      loaded();
    },
    () => {
      loadingRenderer = null;
    },
  );
}

function loadMath() {
  loadingMath ??= import("@/features/conversation/components/markdown-math").then(
    (m) => {
      math = m.mathPlugins;
      loaded();
    },
    () => {
      loadingMath = null;
    },
  );
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Math is written between dollar signs; a text without one parses the same with or without it. */
export function needsMath(text: string): boolean {
  return text.includes("$");
}

function usePipeline(wantsMath: boolean) {
  useSyncExternalStore(subscribe, () => version, () => version);
  useEffect(() => {
    if (!renderer) loadRenderer();
  }, []);
  useEffect(() => {
    if (wantsMath && !math) loadMath();
  }, [wantsMath]);
  return { renderer, math };
}

function PlainText({ text, className }: { text: string; className: string }) {
  return (
    <div className={className} data-testid="markdown-loading">
      {text.split(/\n{2,}/).map((paragraph, i) => (
        <p key={i} className="whitespace-pre-wrap">
          {paragraph}
        </p>
      ))}
    </div>
  );
}

export const MarkdownText = memo(function MarkdownText({
  text,
  streaming = false,
  sources = [],
}: {
  text: string;
  streaming?: boolean;
  sources?: SourceRecord[];
}) {
  const wantsMath = needsMath(text);
  const pipeline = usePipeline(wantsMath);
  // Once rendered, a text that gains its first dollar sign while streaming stays rendered until
  // the typesetter arrives, rather than falling back to plain text.
  const rendered = useRef(false);
  if (!text) return null;
  if (pipeline.renderer && (pipeline.math || !wantsMath || rendered.current)) {
    rendered.current = true;
    return <pipeline.renderer.MarkdownBody text={text} streaming={streaming} sources={sources} math={wantsMath ? pipeline.math : null} />;
  }
  return <PlainText text={text} className={cn("prose max-w-none", streaming && "streaming-cursor")} />;
});

/** Compact Markdown of reasoning texts: GFM only, no highlighting, every code element inline. */
export const ReasoningMarkdown = memo(function ReasoningMarkdown({ text }: { text: string }) {
  const pipeline = usePipeline(false);
  if (pipeline.renderer) return <pipeline.renderer.ReasoningBody text={text} />;
  return <PlainText text={text} className="prose prose-sm max-w-none text-fg-secondary" />;
});
