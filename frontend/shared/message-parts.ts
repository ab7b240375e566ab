// Message parts as the interface renders them, and the rules about them that several features share.
import { parseBackendTime } from "@/shared/time";

export interface PartData {
  type: string;
  [key: string]: unknown;
}

export interface ToolPartData extends PartData {
  type: "tool";
  tool: string;
  call_id: string;
  state: {
    status: string;
    input?: Record<string, unknown> | unknown;
    output?: unknown;
    metadata?: Record<string, unknown> | null | unknown;
    title?: string | null;
    time_start?: string | null;
    time_end?: string | null;
  };
}

export interface SourceRecord {
  url: string;
  title: string;
  snippet?: string;
  favicon: string;
  domain: string;
}

export interface ActivityRecord {
  reasoningTexts: string[];
  toolParts: ToolPartData[];
  stepParts: PartData[];
  chain: ({ type: "reasoning"; text: string } | { type: "tool"; data: ToolPartData })[];
  thinkingDuration?: number;
}

export const isTool = (p: PartData): p is ToolPartData => p.type === "tool";

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function shorten(text: string, n: number): string {
  return text.length > n ? text.slice(0, n - 3) + "..." : text;
}

export function formatToolDuration(start?: string | null, end?: string | null): string | null {
  if (!start || !end) return null;
  const d = parseBackendTime(end) - parseBackendTime(start);
  if (Number.isNaN(d)) return null;
  return d < 1000 ? `${d}ms` : `${(d / 1000).toFixed(1)}s`;
}

export function displayHost(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, "");
  } catch {
    return url;
  }
}

export const FAVICON_SERVICE = "https://www.google.com";

export function faviconUrl(url: string): string {
  try {
    const host = new URL(url).hostname;
    return `${FAVICON_SERVICE}/s2/favicons?sz=32&domain=${encodeURIComponent(host)}`;
  } catch {
    return "";
  }
}

export function sourcesOfPart(part: PartData): SourceRecord[] {
  if (!isTool(part) || part.state?.status !== "completed" || !part.state.metadata) return [];
  const meta = obj(part.state.metadata);
  const make = (url: string, title: string, snippet?: string): SourceRecord => ({
    url,
    title,
    snippet,
    favicon: faviconUrl(url),
    domain: displayHost(url),
  });
  if (part.tool === "web_search") {
    const results = Array.isArray(meta.results) ? meta.results : [];
    return results
      .map(obj)
      .filter((r) => str(r.url))
      .map((r) => make(str(r.url), str(r.title) || displayHost(str(r.url)), str(r.snippet) || undefined));
  }
  if (part.tool === "web_fetch" && str(meta.url)) {
    const url = str(meta.url);
    const title = str(part.state.title).replace(/^Fetched\s*/, "");
    return [make(url, title || displayHost(url))];
  }
  return [];
}

const SAFE_SCHEMES = ["http", "https", "mailto", "irc", "ircs", "xmpp"];

/** Keeps relative addresses and the safe schemes; removes every other address. */
export function safeUrl(url: string): string {
  const colon = url.indexOf(":");
  if (colon < 0) return url;
  const slash = url.indexOf("/");
  const q = url.indexOf("?");
  const hash = url.indexOf("#");
  if ((slash >= 0 && colon > slash) || (q >= 0 && colon > q) || (hash >= 0 && colon > hash)) return url;
  return SAFE_SCHEMES.includes(url.slice(0, colon).toLowerCase()) ? url : "";
}
