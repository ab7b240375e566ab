// Pure rules of the in-place prompts: permission texts, question options and multi-question answers.
export const PERMISSION_DESCRIPTIONS: Record<string, [string, string, string]> = {
  read: ["Read files from your selected workspace", "No files will be modified", "You can deny if the path looks unrelated"],
  write: ["Create or overwrite a file", "File content will change on disk", "Allow only when the target file/path is expected"],
  edit: ["Edit an existing file", "Existing content may be replaced", "Allow only for files you intend to update now"],
  bash: ["Run a shell command", "May change files or system state", "Deny if command scope is unclear"],
  web_fetch: ["Fetch content from a URL", "No local files changed", "Allow trusted domains only"],
};
export const OTHER_PERMISSION: [string, string, string] = [
  "Run a tool action",
  "May read or modify workspace data",
  "Review details before allowing",
];

export function permissionDescription(name: string): [string, string, string] {
  return PERMISSION_DESCRIPTIONS[name] ?? OTHER_PERMISSION;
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
