// Pure rules of the composer: attachment merging, "@" detection, suggestions and file labels.
import type { FileRecord } from "@/shared/types";

const identity = (f: FileRecord) => `${f.path}::${f.size}::${f.name}`;

/** Appends the new records that are not already present; returns the list and the count dropped. */
export function mergeAttachments(list: FileRecord[], batch: FileRecord[]): { list: FileRecord[]; skipped: number } {
  const seen = new Set(list.map(identity));
  const out = [...list];
  let skipped = 0;
  for (const f of batch) {
    const id = identity(f);
    if (seen.has(id)) {
      skipped++;
      continue;
    }
    seen.add(id);
    out.push(f);
  }
  return { list: out, skipped };
}

export interface Mention {
  query: string;
  start: number;
}

export function detectMention(text: string, caret: number): Mention | null {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf("@");
  if (at < 0) return null;
  if (at > 0 && !/\s/.test(before[at - 1])) return null;
  const query = before.slice(at + 1);
  if (/\s/.test(query)) return null;
  return { query, start: at };
}

/** Replaces "@query" by "@name " and returns the new text and caret. */
export function applyMention(text: string, mention: Mention, name: string): { text: string; caret: number } {
  const end = mention.start + 1 + mention.query.length;
  const insert = `@${name} `;
  return { text: text.slice(0, mention.start) + insert + text.slice(end), caret: mention.start + insert.length };
}

export type SuggestionKey = "suggestSummarize" | "suggestExtract" | "suggestConvert" | "suggestCompare";

export function attachmentSuggestions(names: string[]): SuggestionKey[] {
  const lower = names.map((n) => n.toLowerCase());
  const has = (...ext: string[]) => lower.some((n) => ext.some((e) => n.endsWith(e)));
  const out: SuggestionKey[] = [];
  if (has(".xlsx", ".csv")) out.push("suggestSummarize");
  if (has(".docx", ".pdf")) out.push("suggestExtract");
  if (has(".pptx")) out.push("suggestConvert");
  if (names.length >= 3) out.push("suggestCompare");
  return out.slice(0, 2);
}

export function formatFileSize(size: number): string {
  if (size < 1024) return `${size} B`;
  if (size < 1048576) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / 1048576).toFixed(1)} MB`;
}

const CODE_EXT = new Set(
  "py js ts tsx jsx json yaml yml toml html css scss xml sql sh bash rs go java c cpp h hpp rb php swift kt".split(" "),
);

export function fileKind(f: Pick<FileRecord, "name" | "mime_type">): "image" | "code" | "document" | "file" {
  const mime = f.mime_type ?? "";
  const dot = f.name.lastIndexOf(".");
  const ext = dot >= 0 ? f.name.slice(dot + 1).toLowerCase() : "";
  if (mime.startsWith("image/")) return "image";
  if (mime.startsWith("text/") || mime.includes("json") || mime.includes("xml") || CODE_EXT.has(ext)) return "code";
  if (mime.includes("pdf") || mime.includes("document")) return "document";
  return "file";
}

/** Last segment of a folder path (backslashes read as "/", one trailing "/" ignored); null for none or ".". */
export function folderLabel(path: string | null | undefined): string | null {
  if (!path || path === ".") return null;
  let p = path.replace(/\\/g, "/");
  if (p.endsWith("/") && p.length > 1) p = p.slice(0, -1);
  const i = p.lastIndexOf("/");
  return i >= 0 ? p.slice(i + 1) || p : p;
}
