"use client";
// The Markdown renderer of replies: GFM, highlighted fenced code once the text is final, diagrams,
// chips; math when the typesetter's module is given. Loaded on first use by ./markdown.
import { Button } from "@/shared/ui/button";
import { useTranslation } from "react-i18next";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import rehypeHighlight from "rehype-highlight";
import { useTheme } from "next-themes";
import { Check, Copy, ExternalLink, FileText, PanelRight, Terminal } from "lucide-react";
import { fileTypeOf, findByPath, languageOf, useArtifactStore } from "@/features/artifacts";
import { openWithSystem } from "@/features/files";
import { safeUrl, type SourceRecord } from "@/shared/message-parts";
import { remarkHtmlAsText } from "@/shared/remark-html-as-text";
import { capitalise, classifyCodeBlock, looksLikeFilePath } from "@/features/conversation/reply-utils";
import { initDiagrams, isReady, onReadyChange, renderMermaid } from "@/shared/diagram";
import { joinClassNames as cn } from "@/shared/utils";
import { WithTooltip } from "@/shared/ui/primitives";
import type { MathPlugins } from "@/features/conversation/components/markdown-math";

const PANEL_KINDS = new Set(["react", "html", "svg", "mermaid", "markdown"]);

function textOf(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  if (children && typeof children === "object" && "props" in children)
    return textOf((children as { props: { children?: ReactNode } }).props.children);
  return "";
}

export function DiagramView({ text }: { text: string }) {
  const { t } = useTranslation("chat");
  const { resolvedTheme } = useTheme();
  const [ready, setReady] = useState(isReady());
  const [result, setResult] = useState<{ svg?: string; error?: string }>({});
  useEffect(() => onReadyChange(() => setReady(isReady())), []);
  useEffect(() => {
    void initDiagrams(resolvedTheme === "light" ? "light" : "dark").catch(() => {});
  }, [resolvedTheme]);
  // A drawn diagram keeps its picture until its text changes; new ones take the current theme.
  useEffect(() => {
    if (!ready) return;
    let gone = false;
    renderMermaid(text)
      .then((r) => !gone && setResult({ svg: r.svg }))
      .catch((e: unknown) => !gone && setResult({ error: (e as Error)?.message || t("viewer.diagramFailed") }));
    return () => {
      gone = true;
    };
  }, [text, ready]);
  if (!ready) return <div className="my-3 rounded-lg border border-line p-4 text-sm text-fg-tertiary">{t("loadingDiagram")}</div>;
  if (result.error)
    return (
      <div className="my-3 rounded-lg border border-destructive p-3 text-sm">
        <div className="font-medium text-destructive">{t("diagramError")}</div>
        <div className="mt-1 text-fg-secondary">{result.error}</div>
        <details className="mt-2">
          <summary className="cursor-pointer text-xs">{t("showSource")}</summary>
          <pre className="mt-1 overflow-x-auto text-xs">{text}</pre>
        </details>
      </div>
    );
  // The renderer runs with its strict security level; its SVG is placed as markup it produced.
  return <div className="mermaid-container my-3" dangerouslySetInnerHTML={{ __html: result.svg ?? "" }} />;
}

function CodeBlock({ language, code, children }: { language: string; code: string; children: ReactNode }) {
  const { t } = useTranslation("chat");
  const [copied, setCopied] = useState(false);
  const openArtifact = useArtifactStore((s) => s.openArtifact);
  const kind = classifyCodeBlock(language, code);
  return (
    <div className="group my-3 overflow-hidden rounded-lg bg-code-block text-code-block-text" data-testid="code-block">
      <div className="flex items-center gap-2 px-3 py-1.5 text-xs opacity-80">
        <Terminal className="size-3.5" />
        <span>{language ? capitalise(language) : t("code")}</span>
        <div className="ml-auto flex gap-1 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
          {kind && (
            <WithTooltip label={t("openInPanel")}>
              <Button variant="ghost" size="icon"
                aria-label={t("openInPanel")}
                onClick={() =>
                  openArtifact({
                    id: `code-${code.length}-${code.slice(0, 32)}`,
                    title: language ? t("codeSnippet", { language: capitalise(language) }) : t("code"),
                    type: kind,
                    content: code,
                    language: language || undefined,
                  })
                }
                className="size-6 rounded p-1 text-code-block-text hover:bg-white/10 hover:text-code-block-text-hover"
              >
                <PanelRight className="size-3.5" />
              </Button>
            </WithTooltip>
          )}
          <WithTooltip label={copied ? t("copied") : t("copyCode")}>
            <Button variant="ghost" size="icon"
              aria-label={t("copyCode")}
              onClick={() => {
                void navigator.clipboard?.writeText(code).catch(() => {});
                setCopied(true);
                setTimeout(() => setCopied(false), 2000);
              }}
              className="size-6 rounded p-1 text-code-block-text hover:bg-white/10 hover:text-code-block-text-hover"
            >
              {copied ? <Check className="size-3.5 text-code-block-success" /> : <Copy className="size-3.5" />}
            </Button>
          </WithTooltip>
        </div>
      </div>
      {/* The padding sits outside the pre: the Markdown styles reset a pre's padding. */}
      <div className="px-3 pb-3">
        <pre className="overflow-x-auto text-[13px]">
          <code className={language ? `hljs language-${language}` : "hljs"}>{children}</code>
        </pre>
      </div>
    </div>
  );
}

function InlineCode({ value, children }: { value: string; children: ReactNode }) {
  const { t } = useTranslation("chat");
  const artifacts = useArtifactStore((s) => s.artifacts);
  const openArtifact = useArtifactStore((s) => s.openArtifact);
  const v = value.trim();
  if (!looksLikeFilePath(v)) return <code className="rounded bg-surface-tertiary px-1 py-0.5 font-mono text-[0.85em]">{children}</code>;
  const name = v.slice(Math.max(v.lastIndexOf("/"), v.lastIndexOf("\\")) + 1);
  const kind = fileTypeOf(v);
  const chip = "inline-flex items-center gap-1 rounded-md bg-surface-tertiary px-1.5 py-0.5 font-mono text-[0.85em] hover:bg-surface-secondary";
  if (kind) {
    return (
      <WithTooltip label={t("openFilePreview")}>
        <button
          data-testid="file-chip"
          className={chip}
          onClick={() => {
            const found = findByPath(artifacts, v);
            openArtifact(
              found ?? {
                id: "file-preview-" + v,
                title: name,
                type: PANEL_KINDS.has(kind) ? kind : "file-preview",
                content: "",
                language: languageOf(v),
                filePath: v,
              },
            );
          }}
        >
          <FileText className="size-3" />
          {v}
        </button>
      </WithTooltip>
    );
  }
  return (
    <WithTooltip label={t("openWithSystem")}>
      <button className={chip} onClick={() => void openWithSystem(v).catch(() => {})}>
        <ExternalLink className="size-3" />
        {v}
      </button>
    </WithTooltip>
  );
}

function makeComponents(sources: Map<string, SourceRecord>): Components {
  return {
    a({ href, children }) {
      const src = href ? sources.get(href) : undefined;
      if (src) {
        return (
          <a href={href} target="_blank" rel="noopener noreferrer" className="inline-flex items-center gap-1 rounded-full bg-surface-tertiary px-2 py-0.5 align-middle text-xs no-underline">
            {src.favicon && <img src={src.favicon} alt="" width={14} height={14} />}
            <span className="max-w-[150px] truncate">{src.domain}</span>
          </a>
        );
      }
      return (
        <a href={href} target="_blank" rel="noopener noreferrer">
          {children}
        </a>
      );
    },
    pre({ children }) {
      return <>{children}</>;
    },
    code({ className, children, node }) {
      const match = /language-(\S+)/.exec(className ?? "");
      const language = match?.[1] ?? "";
      const raw = textOf(children).replace(/\n$/, "");
      const fenced = !!match || (node?.position && node.position.start.line !== node.position.end.line) || raw.includes("\n");
      if (!fenced) return <InlineCode value={raw}>{children}</InlineCode>;
      if (language === "mermaid") return <DiagramView text={raw} />;
      return (
        <CodeBlock language={language} code={raw}>
          {children}
        </CodeBlock>
      );
    },
  };
}

export function MarkdownBody({
  text,
  streaming,
  sources,
  math,
}: {
  text: string;
  streaming: boolean;
  sources: SourceRecord[];
  math: MathPlugins | null;
}) {
  const components = useMemo(() => makeComponents(new Map(sources.map((s) => [s.url, s]))), [sources]);
  const remark = useMemo(() => (math ? [remarkHtmlAsText, remarkGfm, math.remarkMath] : [remarkHtmlAsText, remarkGfm]), [math]);
  const rehype = useMemo(() => {
    const katex = math ? [math.rehypeKatex] : [];
    return streaming ? katex : [...katex, [rehypeHighlight, { detect: false }]];
  }, [streaming, math]);
  return (
    <div className={cn("prose max-w-none", streaming && "streaming-cursor")} data-testid="markdown">
      <ReactMarkdown
        remarkPlugins={remark as never}
        rehypePlugins={rehype as never}
        urlTransform={(url) => safeUrl(url)}
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}

export function ReasoningBody({ text }: { text: string }) {
  return (
    <div className="prose prose-sm max-w-none text-fg-secondary [&_h1]:text-sm [&_h2]:text-sm [&_h3]:text-sm">
      <ReactMarkdown
        remarkPlugins={[remarkHtmlAsText, remarkGfm]}
        urlTransform={(url) => safeUrl(url)}
        components={{
          pre: ({ children }) => <>{children}</>,
          code: ({ children }) => <code className="rounded bg-surface-tertiary px-1 font-mono text-[0.85em]">{children}</code>,
        }}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
