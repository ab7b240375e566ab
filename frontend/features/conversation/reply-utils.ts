// Pure rules of reply rendering: part selection, tool titles, status, sources, code blocks.
import {
  isTool,
  shorten,
  sourcesOfPart,
  type ActivityRecord,
  type PartData,
  type SourceRecord,
  type ToolPartData,
} from "@/shared/message-parts";

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function activityOf(parts: PartData[]): ActivityRecord | null {
  const reasoningTexts = parts.filter((p) => p.type === "reasoning").map((p) => str(p.text));
  const toolParts = parts.filter(isTool);
  if (reasoningTexts.length === 0 && toolParts.length === 0) return null;
  return {
    reasoningTexts,
    toolParts,
    stepParts: parts.filter((p) => p.type === "step-start" || p.type === "step-finish"),
    chain: parts.flatMap((p): ActivityRecord["chain"] =>
      p.type === "reasoning" ? [{ type: "reasoning", text: str(p.text) }] : isTool(p) ? [{ type: "tool", data: p }] : [],
    ),
  };
}

/** Parts drawn in the body: everything but reasoning and steps; of tools only live artifacts and plans. */
export function bodyParts(parts: PartData[]): PartData[] {
  return parts.filter((p) => {
    if (p.type === "reasoning" || p.type === "step-start" || p.type === "step-finish") return false;
    if (isTool(p)) return (p.tool === "artifact" && p.state?.status !== "error") || p.tool === "submit_plan";
    return true;
  });
}

export function firstSentence(text: string): string {
  return (text.split(/[。.!\n]/)[0] ?? "").trim();
}

/** Last non-empty fragment of a reasoning text, cut to 50 characters. */
export function lastFragment(text: string): string {
  const frags = text.split(/[。.!\n]/).map((f) => f.trim()).filter(Boolean);
  return (frags[frags.length - 1] ?? "").slice(0, 50);
}

type T = (key: string, options?: Record<string, unknown>) => string;

export function toolTitle(part: ToolPartData, t: T): string {
  if (part.state?.title) return part.state.title;
  const input = obj(part.state?.input);
  const fileName = () => {
    const p = str(input.file_path).replace(/\\/g, "/");
    return p ? p.slice(p.lastIndexOf("/") + 1) : t("file");
  };
  switch (part.tool) {
    case "read":
      return t("toolRead", { name: fileName() });
    case "write":
      return t("toolWrite", { name: fileName() });
    case "edit":
      return t("toolEdit", { name: fileName() });
    case "bash":
      return t("toolRunCommand");
    case "glob":
      return t("toolSearchFiles");
    case "grep":
      return t("toolSearch", { query: str(input.pattern) });
    case "web_fetch":
      return t("toolFetch", { url: shorten(str(input.url), 40) });
    case "web_search":
      return t("toolWebSearch", { query: shorten(str(input.query), 40) });
    case "task":
      return str(input.description) || t("toolSubtask");
    case "question":
      return t("toolAskQuestionShort");
    case "todo":
      return t("toolUpdateProgress");
    default:
      return part.tool;
  }
}

export type StreamStatus = "Working with tools" | "Drafting response" | "Finalizing output" | "Preparing";

export function streamStatus(parts: PartData[], buffersNonEmpty: boolean): StreamStatus {
  const last = parts[parts.length - 1];
  if (last && isTool(last) && last.state?.status === "running") return "Working with tools";
  if (buffersNonEmpty) return "Drafting response";
  if (parts.some(isTool)) return "Finalizing output";
  return "Preparing";
}

export function showGeneratingDots(parts: PartData[], buffersNonEmpty: boolean): boolean {
  if (buffersNonEmpty) return false;
  const last = parts[parts.length - 1];
  if (last && isTool(last) && last.state?.status === "running") return false;
  const finishes = parts.filter((p) => p.type === "step-finish");
  const lastFinish = finishes[finishes.length - 1];
  if (lastFinish && lastFinish.reason !== "tool_use") return false;
  return true;
}

export function collectSources(parts: PartData[]): SourceRecord[] {
  const seen = new Set<string>();
  const out: SourceRecord[] = [];
  for (const p of parts) {
    for (const s of sourcesOfPart(p)) {
      if (seen.has(s.url)) continue;
      seen.add(s.url);
      out.push(s);
    }
  }
  return out;
}

export function looksLikeFilePath(v: string): boolean {
  return /\.\w{1,10}$/.test(v) && /[/\\]/.test(v);
}

export function classifyCodeBlock(language: string, code: string): string | null {
  const lang = language.toLowerCase();
  if (lang === "mermaid") return "mermaid";
  if (lang === "svg" || (!lang && code.trimStart().startsWith("<svg"))) return "svg";
  if (lang === "html" || (!lang && (code.includes("<html") || code.includes("<!DOCTYPE")))) return "html";
  if (lang === "markdown" || lang === "md") return "markdown";
  if (lang === "jsx" || lang === "tsx") return "react";
  if (code.split("\n").length >= 15) return "code";
  return null;
}

// The kind's word (a key of the chat texts) and its format, which stays as written.
const KIND_LABELS: Record<string, [string, string]> = {
  react: ["kindComponent", "TSX"],
  html: ["kindPage", "HTML"],
  svg: ["kindImage", "SVG"],
  markdown: ["kindDocument", "MD"],
  mermaid: ["kindDiagram", "Mermaid"],
  docx: ["kindDocument", "Word"],
  xlsx: ["kindSpreadsheet", "Excel"],
  pdf: ["kindDocument", "PDF"],
  pptx: ["kindPresentation", "PPTX"],
  csv: ["kindSpreadsheet", "CSV"],
};

/** Subtitle of an artifact card in the interface language; unknown kinds read as code. */
export function artifactKindLabel(kind: string, language: string | undefined, t: (key: string) => string): string {
  const label = KIND_LABELS[kind];
  if (label) return `${t(label[0])} · ${label[1]}`;
  return language ? `${t("kindCode")} · ${language[0].toUpperCase()}${language.slice(1)}` : t("kindCode");
}

export const capitalise = (s: string) => (s ? s[0].toUpperCase() + s.slice(1).toLowerCase() : s);

export function safeFileBase(title: string): string {
  return title.replace(/[^A-Za-z0-9_\-\u4e00-\u9fff]/g, "_");
}

export function artifactExtension(kind: string, language?: string): string {
  switch (kind) {
    case "react":
      return "tsx";
    case "html":
      return "html";
    case "svg":
      return "svg";
    case "code":
      return language || "txt";
    case "mermaid":
      return "mmd";
    case "csv":
      return "csv";
    default:
      return "txt";
  }
}
