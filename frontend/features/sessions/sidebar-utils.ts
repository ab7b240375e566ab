// Pure rules of the sidebar: visible conversations, rows, keys, usage figures, file names.
import type { SessionRecord } from "@/shared/types";
import { groupSessionsByDate } from "@/features/sessions/group-sessions";

export interface SearchHit {
  session: SessionRecord;
  snippet: string | null;
}

export type Row = { kind: "header"; label: string } | { kind: "session"; session: SessionRecord; snippet: string | null };

export const displayTitle = (s: Pick<SessionRecord, "title">, fallback: string) => (s.title ? s.title : fallback);

export const isServerSearch = (q: string) => q.trim().length >= 2;

export function visibleSessions(
  loaded: SessionRecord[] | undefined,
  searchText: string,
  hits: SearchHit[] | undefined,
  fallbackTitle: string,
): SearchHit[] {
  if (isServerSearch(searchText) && hits) return hits;
  if (!loaded || loaded.length === 0) return [];
  if (!searchText.trim()) return loaded.map((session) => ({ session, snippet: null }));
  const q = searchText.toLowerCase();
  return loaded
    .filter((s) => displayTitle(s, fallbackTitle).toLowerCase().includes(q))
    .map((session) => ({ session, snippet: null }));
}

export function buildRows(items: SearchHit[], now = new Date()): Row[] {
  const snippets = new Map(items.map((i) => [i.session.id, i.snippet]));
  const rows: Row[] = [];
  for (const group of groupSessionsByDate(
    items.map((i) => i.session),
    now,
  )) {
    rows.push({ kind: "header", label: group.label });
    for (const s of group.sessions) rows.push({ kind: "session", session: s, snippet: snippets.get(s.id) ?? null });
  }
  return rows;
}

export function estimateRowHeight(row: Row, index: number): number {
  if (row.kind === "header") return index === 0 ? 32 : 40;
  const second = !!row.snippet || (!!row.session.directory && row.session.directory !== ".");
  return second ? 58 : 46;
}

/** The row index the list key moves to, or null when the key is not a list key. */
export function nextFocus(rows: Row[], focused: number, key: string): number | null {
  const idx = rows.map((r, i) => (r.kind === "session" ? i : -1)).filter((i) => i >= 0);
  if (idx.length === 0) return null;
  const pos = idx.indexOf(focused);
  switch (key) {
    case "ArrowDown":
      return pos < 0 || pos === idx.length - 1 ? idx[0] : idx[pos + 1];
    case "ArrowUp":
      return pos <= 0 ? idx[idx.length - 1] : idx[pos - 1];
    case "Home":
      return idx[0];
    case "End":
      return idx[idx.length - 1];
    default:
      return null;
  }
}

/** The title to send on commit, or null when nothing is sent. */
export function renameValue(input: string, currentDisplayTitle: string): string | null {
  const t = input.trim();
  return t && t !== currentDisplayTitle ? t : null;
}

export function compactNumber(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1).replace(/\.0$/, "") + "M";
  if (n >= 1000) return Math.round(n / 1000) + "K";
  return String(n);
}

export function usageShare(used: number, limit: number): number {
  if (limit <= 0) return used > 0 ? 100 : 0;
  return Math.min(100, (used / limit) * 100);
}

export function usageColor(share: number): string {
  if (share >= 90) return "var(--color-destructive)";
  if (share >= 70) return "var(--color-warning)";
  return "var(--brand-primary)";
}

export const formatDollars = (cents: number) => "$" + (cents / 100).toFixed(2);

export function fileNameFromDisposition(header: string | null, fallback: string): string {
  if (!header) return fallback;
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim().replace(/^"|"$/g, ""));
    } catch {
      // fall through to the plain name
    }
  }
  const plain = /filename\s*=\s*"([^"]*)"/i.exec(header);
  return plain ? plain[1] : fallback;
}

export function userName(email: string | undefined | null, fallback: string): string {
  if (!email) return fallback;
  const at = email.indexOf("@");
  return at >= 0 ? email.slice(0, at) : email;
}

export function titleBarText(path: string): string {
  if (path.startsWith("/settings")) return "Velmora - Settings";
  if (path.startsWith("/billing")) return "Velmora - Billing";
  if (path.startsWith("/usage")) return "Velmora - Usage";
  if (path.startsWith("/c/new")) return "Velmora - New Chat";
  if (path.startsWith("/c/")) return "Velmora - Chat";
  return "Velmora";
}

export function mainMargins(o: {
  large: boolean;
  collapsed: boolean;
  artifactOpen: boolean;
  artifactWidth: number;
  planOpen: boolean;
  planWidth: number;
  activityOpen: boolean;
  sidebarWidth: number;
  sidePanelWidth: number;
}): { left: number; right: number } {
  const left = o.large && !o.collapsed ? o.sidebarWidth : 0;
  let right = 0;
  if (o.large) {
    if (o.artifactOpen) right = o.artifactWidth;
    else if (o.planOpen) right = o.planWidth;
    else if (o.activityOpen) right = o.sidePanelWidth;
  }
  return { left, right };
}

/** Where a conversation sat in the cached pages before it was hidden for deletion. */
export interface RemovedSession<T> {
  session: T;
  page: number;
  index: number;
  /** The id of the conversation just before it, if any. */
  after: string | null;
}

export function removeSession<T extends { id: string }>(pages: T[][], id: string): { pages: T[][]; removed: RemovedSession<T> | null } {
  let removed: RemovedSession<T> | null = null;
  const out = pages.map((page, p) => {
    const i = page.findIndex((s) => s.id === id);
    if (i < 0) return page;
    removed ??= { session: page[i], page: p, index: i, after: i > 0 ? page[i - 1].id : null };
    return page.filter((s) => s.id !== id);
  });
  return { pages: removed ? out : pages, removed };
}

/**
 * Puts one hidden conversation back where it was, leaving every other change to the pages in
 * place (another pending deletion stays hidden, a conversation added meanwhile stays).
 */
export function restoreSession<T extends { id: string }>(pages: T[][], removed: RemovedSession<T>): T[][] {
  if (pages.some((page) => page.some((s) => s.id === removed.session.id))) return pages;
  if (pages.length === 0) return [[removed.session]];
  if (removed.after !== null) {
    const p = pages.findIndex((page) => page.some((s) => s.id === removed.after));
    if (p >= 0) {
      return pages.map((page, i) => {
        if (i !== p) return page;
        const at = page.findIndex((s) => s.id === removed.after) + 1;
        return [...page.slice(0, at), removed.session, ...page.slice(at)];
      });
    }
  }
  const p = Math.min(removed.page, pages.length - 1);
  return pages.map((page, i) => {
    if (i !== p) return page;
    const at = Math.min(removed.index, page.length);
    return [...page.slice(0, at), removed.session, ...page.slice(at)];
  });
}
