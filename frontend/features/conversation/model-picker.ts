// Model list rules of the picker: score-table matching, grouping, sorting, default choice, prices.
import type { ModelRecord } from "@/shared/types";
import { isFreeModel } from "@/features/conversation/model-choice";

export { defaultModelId, isFreeModel, pickerModels, triggerLabel } from "@/features/conversation/model-choice";

export type SortKey = "popular" | "quality" | "price" | "free" | "name";
export const SORT_KEYS: SortKey[] = ["popular", "quality", "price", "free", "name"];

export interface ScoreEntry {
  arenaScore: number;
  popularityRank: number;
}

const SCORE_TABLE: [string, number, number][] = [
  ["Gemini 3.1 Pro Preview", 57.2, 20],
  ["Claude Opus 4.6", 53, 5],
  ["Claude Sonnet 4.6", 51.7, 6],
  ["GPT-5.2", 51.3, 19],
  ["GLM 5", 49.8, 14],
  ["Kimi K2.5", 46.8, 3],
  ["Gemini 3 Flash Preview", 46.4, 2],
  ["Claude Sonnet 4.5", 43, 10],
  ["MiniMax M2.5", 41.9, 1],
  ["GPT-5.4", 57, 0],
  ["GPT-5.3 Codex", 54, 0],
  ["Claude Opus 4.5", 49.7, 0],
  ["Gemini 3 Pro Preview", 48.4, 0],
  ["GPT-5.1", 47.7, 0],
  ["Qwen3.5 397B A17B", 45, 0],
  ["GPT-5", 44.6, 0],
  ["GPT-5 Codex", 44.6, 0],
  ["GPT-5.1 Codex", 43.1, 0],
  ["GLM 4.7", 42.1, 0],
  ["Qwen3.5 27B", 42.1, 0],
  ["DeepSeek V3.2", 0, 4],
  ["Grok 4.1 Fast", 0, 7],
  ["Trinity Large Preview", 0, 8],
  ["Step 3.5 Flash", 0, 9],
  ["Gemini 2.5 Flash", 0, 11],
  ["Gemini 2.5 Flash Lite", 0, 12],
  ["GPT-OSS 120B", 0, 13],
  ["MiniMax M2.1", 0, 15],
  ["GPT-5 Nano", 0, 16],
  ["Claude Haiku 4.5", 0, 17],
  ["Gemini 2.0 Flash", 0, 18],
];

export function normalizeModelName(name: string): string {
  let s = name.toLowerCase();
  const colon = s.indexOf(":");
  if (colon >= 1 && colon <= 19) s = s.slice(colon + 1);
  s = s.replace(/\([^)]*\)/g, "");
  s = s.replace(/\d{4}[-.]?\d{2}[-.]?\d{2}/g, "");
  s = s.replace(/\b(preview|beta|latest|exp|experimental|chat|free)\b/g, "");
  s = s.replace(/[\s\-_.]/g, "");
  s = s.replace(/\d{3,4}$/, "");
  return s.trim();
}

const SCORES: [string, ScoreEntry][] = SCORE_TABLE.map(([n, score, rank]) => [
  normalizeModelName(n),
  { arenaScore: score, popularityRank: rank },
]);
const SCORE_MAP = new Map(SCORES);

export function scoreEntryFor(name: string): ScoreEntry | null {
  const key = normalizeModelName(name);
  const exact = SCORE_MAP.get(key);
  if (exact) return exact;
  let best: ScoreEntry | null = null;
  let bestLen = 0;
  for (const [tableName, entry] of SCORES) {
    if (tableName.length < 4) continue;
    if (!(tableName.includes(key) || key.includes(tableName))) continue;
    const len = Math.min(tableName.length, key.length);
    if (len > bestLen) {
      best = entry;
      bestLen = len;
    }
  }
  return bestLen >= 6 ? best : null;
}

const byName = (a: ModelRecord, b: ModelRecord) => a.name.localeCompare(b.name);

export function compareModels(key: SortKey, scores: Map<string, ScoreEntry | null>) {
  return (a: ModelRecord, b: ModelRecord): number => {
    if (key === "price") return (a.pricing?.prompt ?? 0) - (b.pricing?.prompt ?? 0);
    if (key === "quality") {
      const sa = scores.get(a.id)?.arenaScore ?? 0;
      const sb = scores.get(b.id)?.arenaScore ?? 0;
      if (sa > 0 && sb > 0 && sa !== sb) return sb - sa;
      if (sa > 0 !== sb > 0) return sa > 0 ? -1 : 1;
      return byName(a, b);
    }
    if (key === "popular") {
      const ra = scores.get(a.id)?.popularityRank ?? 0;
      const rb = scores.get(b.id)?.popularityRank ?? 0;
      if (ra > 0 && rb > 0 && ra !== rb) return ra - rb;
      if (ra > 0 !== rb > 0) return ra > 0 ? -1 : 1;
      return byName(a, b);
    }
    return byName(a, b);
  };
}

export interface ModelGroups {
  pinned: ModelRecord | null;
  paid: ModelRecord[];
  free: ModelRecord[];
}

export function groupModels(models: ModelRecord[], key: SortKey, provider: string | null): ModelGroups {
  const scores = new Map(models.map((m) => [m.id, scoreEntryFor(m.name)]));
  const pinned = models.find((m) => m.id === "velmora/best-free") ?? null;
  const rest = models.filter((m) => m !== pinned);
  let free = rest.filter(isFreeModel);
  let paid = rest.filter((m) => !isFreeModel(m));
  if (provider !== "chatgpt") {
    const cmp = compareModels(key, scores);
    free = [...free].sort(cmp);
    paid = [...paid].sort(cmp);
  }
  return { pinned, paid: key === "free" ? [] : paid, free };
}

export function priceCents(p: number): number {
  return p <= 0 ? 0 : Math.ceil(p * 100 - 1e-9);
}

export function formatPrice(cents: number): string {
  if (cents === 0) return "FREE";
  const d = cents / 100;
  return "$" + (d >= 0.1 ? d.toFixed(2) : d.toFixed(3)) + "/M";
}

/** A small subsequence score: consecutive and early matches rank higher; 0 is no match. */
export function fuzzyScore(text: string, query: string): number {
  const q = query.trim().toLowerCase();
  if (!q) return 1;
  const t = text.toLowerCase();
  if (t.includes(q)) return 2 + (t.startsWith(q) ? 1 : 0);
  let ti = 0;
  let run = 0;
  let score = 0;
  for (const ch of q) {
    const found = t.indexOf(ch, ti);
    if (found < 0) return 0;
    run = found === ti ? run + 1 : 0;
    score += 0.1 + run * 0.05;
    ti = found + 1;
  }
  return Math.min(1.9, score / q.length);
}

/** The highlighted row after a list key in the picker's search field, or null for other keys. */
export function pickerMove(active: number, key: string, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return active < 0 ? 0 : (active + 1) % count;
    case "ArrowUp":
      return active <= 0 ? count - 1 : active - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
