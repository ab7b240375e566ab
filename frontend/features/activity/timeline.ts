// What the activity timeline shows of one answer: its items, labels, icons, durations and totals.
import type { ActivityRecord, ToolPartData } from "@/shared/message-parts";
import { formatToolDuration, shorten } from "@/shared/message-parts";

export type TimelineItem =
  | { kind: "thinking-group"; texts: string[] }
  | { kind: "tool"; part: ToolPartData };

/** Consecutive reasoning entries form one thinking group; each tool entry is one item. */
export function timelineItems(chain: ActivityRecord["chain"]): TimelineItem[] {
  const items: TimelineItem[] = [];
  for (const entry of chain) {
    if (entry.type === "reasoning") {
      const last = items[items.length - 1];
      if (last && last.kind === "thinking-group") items[items.length - 1] = { kind: "thinking-group", texts: [...last.texts, entry.text] };
      else items.push({ kind: "thinking-group", texts: [entry.text] });
    } else {
      items.push({ kind: "tool", part: entry.data });
    }
  }
  return items;
}

/** The bullet lines of a thinking group: its texts' lines, trimmed, without empty ones. */
export function thinkingLines(texts: string[]): string[] {
  return texts
    .join("\n")
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
}

export type ToolIcon = "document" | "pencil" | "patch" | "play" | "folder-search" | "search" | "globe" | "question" | "todo" | "layers" | "plug";

const ICONS: Record<string, ToolIcon> = {
  read: "document",
  write: "document",
  edit: "pencil",
  multiedit: "pencil",
  apply_patch: "patch",
  bash: "play",
  glob: "folder-search",
  grep: "search",
  web_fetch: "globe",
  web_search: "globe",
  question: "question",
  todo: "todo",
  task: "layers",
};

export function toolIcon(tool: string): ToolIcon {
  return ICONS[tool] ?? "plug";
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** The item's label: the part's title when it has one, otherwise from its input. */
export function toolLabel(part: ToolPartData): string {
  if (part.state?.title) return part.state.title;
  const input = (part.state?.input && typeof part.state.input === "object" ? part.state.input : {}) as Record<string, unknown>;
  switch (part.tool) {
    case "read":
    case "write":
    case "edit":
    case "multiedit": {
      const path = text(input.file_path).replace(/\\/g, "/");
      const last = path.slice(path.lastIndexOf("/") + 1);
      return last || "file";
    }
    case "apply_patch":
      return "Apply patch";
    case "bash":
      return shorten(text(input.command) || "Run command", 50);
    case "glob":
      return shorten(text(input.pattern) || "**/*", 30);
    case "grep":
      return shorten(text(input.pattern), 30);
    case "web_search":
      return shorten(text(input.query), 40);
    case "web_fetch":
      return shorten(text(input.url), 40);
    case "task":
      return shorten(text(input.description) || "Subtask", 30);
    default:
      return part.tool;
  }
}

export function toolDuration(part: ToolPartData): string | null {
  return formatToolDuration(part.state?.time_start, part.state?.time_end);
}

export interface Totals {
  input: number;
  output: number;
  cost: number;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function answerTotals(stepParts: ActivityRecord["stepParts"]): Totals {
  const totals = { input: 0, output: 0, cost: 0 };
  for (const p of stepParts) {
    if (p.type !== "step-finish") continue;
    const tokens = (p.tokens && typeof p.tokens === "object" ? p.tokens : {}) as Record<string, unknown>;
    totals.input += num(tokens.input);
    totals.output += num(tokens.output);
    totals.cost += num(p.cost);
  }
  return totals;
}

/** Credits shown for a cost in US dollars: hundredths, two decimals. */
export function creditsText(cost: number): string {
  return `${(cost * 100).toFixed(2)} cr`;
}

export const OUTPUT_LIMIT = 3000;
