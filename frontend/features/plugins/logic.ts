// Pure rules of the plugins page: search, grouping, colours and the custom connector id.
import type { ConnectorRecord, PluginSummary, SkillRecord } from "@/features/plugins/types";

export const GOOGLE_WORKSPACE = "google-workspace";

/** Case-insensitive plain substring match over the given fields; an empty query matches all. */
export function matches(query: string, ...fields: (string | undefined | null)[]): boolean {
  const q = query.toLowerCase();
  if (!q) return true;
  return fields.some((f) => (f ?? "").toLowerCase().includes(q));
}

export function filterPlugins(plugins: PluginSummary[], query: string): PluginSummary[] {
  return plugins.filter((p) => matches(query, p.name, p.description));
}

export type SkillGroup = "bundled" | "plugin" | "project";
export const SKILL_GROUPS: SkillGroup[] = ["bundled", "plugin", "project"];

/** Skills by source (other sources are dropped), each filtered by the search. */
export function groupSkills(skills: SkillRecord[], query: string): Record<SkillGroup, SkillRecord[]> {
  const out: Record<SkillGroup, SkillRecord[]> = { bundled: [], plugin: [], project: [] };
  for (const s of skills) {
    if (!(SKILL_GROUPS as string[]).includes(s.source)) continue;
    if (matches(query, s.name, s.description)) out[s.source as SkillGroup].push(s);
  }
  return out;
}

/** The badge of a skill row: the plugin's name for "plugin:skill", else the source word. */
export function skillBadge(skill: SkillRecord): string {
  const colon = skill.name.indexOf(":");
  return colon >= 0 ? skill.name.slice(0, colon) : skill.source;
}

const SOURCE_HUES: Record<string, string> = {
  builtin: "bg-blue-500/10 text-blue-700 dark:text-blue-300",
  global: "bg-amber-500/10 text-amber-700 dark:text-amber-300",
  project: "bg-emerald-500/10 text-emerald-700 dark:text-emerald-300",
  plugin: "bg-purple-500/10 text-purple-700 dark:text-purple-300",
  bundled: "bg-blue-500/10 text-blue-700 dark:text-blue-300",
  custom: "bg-orange-500/10 text-orange-700 dark:text-orange-300",
};

/** Badge colours by source; an unknown source takes the built-in colour. */
export function sourceBadgeClass(source: string): string {
  return SOURCE_HUES[source] ?? SOURCE_HUES.builtin;
}

const STATUS_DOTS: Record<string, string> = {
  connected: "bg-emerald-500",
  needs_auth: "bg-amber-500",
  failed: "bg-red-500",
  disconnected: "bg-fg-tertiary",
  disabled: "bg-fg-tertiary",
};

/** The dot colour of a connection status; unknown values look disconnected. */
export function statusDotClass(status: string | undefined): string {
  return STATUS_DOTS[status ?? ""] ?? STATUS_DOTS.disconnected;
}

export const CATEGORIES: [string, string][] = [
  ["communication", "Communication"],
  ["productivity", "Productivity"],
  ["dev-tools", "Developer Tools"],
  ["design", "Design"],
  ["crm", "CRM"],
  ["analytics", "Analytics"],
  ["marketing", "Marketing"],
  ["sales", "Sales"],
  ["data", "Data"],
  ["legal", "Legal"],
  ["operations", "Operations"],
  ["knowledge", "Knowledge"],
  ["bio-research", "Bio Research"],
  ["custom", "Custom"],
  ["other", "Other"],
];

export function filterConnectors(connectors: ConnectorRecord[], query: string): ConnectorRecord[] {
  return connectors.filter((c) => matches(query, c.id, c.name, c.description));
}

export interface ConnectorGroup {
  category: string;
  heading: string;
  connectors: ConnectorRecord[];
}

/** Groups in the table's order, then unknown categories in the order first met; rows keep their order. */
export function groupConnectors(connectors: ConnectorRecord[]): ConnectorGroup[] {
  const byCategory = new Map<string, ConnectorRecord[]>();
  for (const c of connectors) {
    const category = c.category || "other";
    if (!byCategory.has(category)) byCategory.set(category, []);
    byCategory.get(category)!.push(c);
  }
  const known = new Map(CATEGORIES);
  const groups: ConnectorGroup[] = [];
  for (const [category, heading] of CATEGORIES) {
    const list = byCategory.get(category);
    if (list) groups.push({ category, heading, connectors: list });
  }
  for (const [category, list] of byCategory)
    if (!known.has(category)) groups.push({ category, heading: category, connectors: list });
  return groups;
}

/** The id of a custom connector: the name in lower case, runs of other characters as one "-". */
export function connectorIdFromName(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/** Whether a row shows "Requires local setup". */
export function needsLocalSetup(c: ConnectorRecord): boolean {
  return c.type === "local" && c.id !== GOOGLE_WORKSPACE;
}

/** Whether enabling is followed by a sign-in attempt (remote servers and Google), else a plain refresh. */
export function signsInAfterEnable(c: ConnectorRecord): boolean {
  return c.type === "remote" || c.id === GOOGLE_WORKSPACE;
}
