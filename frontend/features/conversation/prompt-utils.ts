// Pure rules of the in-place prompts: permission details, question options and multi-question answers.

/** Tools with their own description texts in the translation table (`permAction_<tool>` ...). */
const DESCRIBED_TOOLS = new Set(["read", "write", "edit", "bash", "web_fetch"]);

/** The suffix of the description keys for a tool: its own name, or "other". */
export function permissionKind(name: string): string {
  return DESCRIBED_TOOLS.has(name) ? name : "other";
}

export interface PermissionDetails {
  command: string | null;
  paths: string[];
  url: string | null;
  /** the backend's text when the tool's input says nothing more telling */
  message: string | null;
}

const PATH_KEYS = ["file_path", "path", "directory", "target", "source", "destination"];

function parsedObject(text: string | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/**
 * What a permission card shows about the request: the command, the paths and the address the
 * tool will touch, read from the tool call's input (or from the backend's message when that is
 * the input as JSON), and otherwise the message itself.
 */
export function permissionDetails(input: unknown, message?: string, patterns: string[] = []): PermissionDetails {
  const fromMessage = parsedObject(message);
  const args = (input && typeof input === "object" && !Array.isArray(input) ? input : fromMessage ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);
  const paths: string[] = [];
  const add = (v: unknown) => {
    const t = text(v);
    if (t && !paths.includes(t)) paths.push(t);
  };
  for (const k of PATH_KEYS) add(args[k]);
  if (Array.isArray(args.paths)) args.paths.forEach(add);
  if (Array.isArray(args.edits)) for (const e of args.edits) if (e && typeof e === "object") add((e as Record<string, unknown>).file_path);
  patterns.forEach(add);
  const command = text(args.command);
  const url = text(args.url);
  const telling = command !== null || url !== null || paths.length > 0;
  return { command, paths, url, message: telling ? null : text(message) };
}

export function formatCountdown(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

export interface QuestionOption {
  label: string;
  description?: string;
}

export function questionOptions(raw: unknown): QuestionOption[] {
  if (!Array.isArray(raw)) return [];
  const out: QuestionOption[] = [];
  for (const o of raw) {
    if (typeof o === "string") {
      if (o.trim()) out.push({ label: o.trim() });
      continue;
    }
    if (!o || typeof o !== "object") continue;
    const r = o as Record<string, unknown>;
    const label = [r.label, r.value, r.title].find((v) => typeof v === "string" && v.trim()) as string | undefined;
    if (!label) continue;
    out.push({ label: label.trim(), description: typeof r.description === "string" ? r.description : undefined });
  }
  return out;
}

export const OTHER = "__other__";

export interface QuestionAnswer {
  /** Radio: the chosen label or OTHER; check boxes: the checked labels in the order checked. */
  chosen: string[];
  other: string;
}

/** Radio: a label, or "Other" with non-blank text; check boxes: at least one box checked. */
export function isAnswered(a: QuestionAnswer | undefined, multi: boolean): boolean {
  if (!a || a.chosen.length === 0) return false;
  if (!multi && a.chosen[0] === OTHER) return a.other.trim().length > 0;
  return true;
}

/** The preview of the first selected option (in the order chosen) that has one. */
export function selectedPreview(options: { label: string; preview?: string }[], chosen: string[]): string | undefined {
  for (const label of chosen) {
    const preview = options.find((o) => o.label === label)?.preview;
    if (preview) return preview;
  }
  return undefined;
}

export function answerValue(a: QuestionAnswer, multi: boolean): string {
  if (!multi) return a.chosen[0] === OTHER ? a.other.trim() : a.chosen[0];
  return a.chosen
    .map((c) => (c === OTHER ? a.other.trim() : c))
    .filter((c) => c.trim())
    .join(", ");
}
