// Number texts and derived shares of the usage page. One credit is a hundredth of a dollar.
import { currentLanguage } from "@/shared/i18n/language";

export interface TokenCounts {
  input: number;
  output: number;
  reasoning: number;
  cache_read?: number;
  cache_write?: number;
}

export interface ModelRow {
  model_id: string;
  total_cost: number;
  total_tokens: TokenCounts;
  message_count: number;
}

export interface SessionRow {
  session_id: string;
  title: string;
  total_cost: number;
  total_tokens: number;
  message_count: number;
}

export interface DailyRow {
  date: string;
  cost: number;
  tokens: number;
}

export interface UsageStats {
  total_cost: number;
  total_tokens: TokenCounts;
  total_sessions: number;
  total_messages: number;
  avg_tokens_per_session: number;
  avg_response_time: number;
  response_time: { avg: number; median: number; p95: number; min: number; max: number; count: number };
  by_model: ModelRow[];
  by_session: SessionRow[];
  daily: DailyRow[];
}

export const grouped = (n: number) => n.toLocaleString(currentLanguage());

/** Cache counts never enter a token sum. */
export function tokenSum(t: TokenCounts | undefined): number {
  return t ? (t.input ?? 0) + (t.output ?? 0) + (t.reasoning ?? 0) : 0;
}

export function formatCredits(cost: number, tokens = 0): string {
  if (cost === 0 && tokens > 0) return "—";
  const x = 100 * cost;
  if (x === 0) return "0 cr";
  if (x < 0.1) return `${x.toFixed(2)} cr`;
  return `${x.toFixed(1)} cr`;
}

export function formatTokens(n: number): string {
  if (n === 0) return "0";
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}K`;
  return grouped(n);
}

export function formatQuotaTokens(n: number): string {
  if (n === 0) return "0";
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1).replace(/\.0$/, "")}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(0)}K`;
  return grouped(n);
}

export function formatSeconds(s: number): string {
  if (s === 0) return "0s";
  if (s < 60) return `${s.toFixed(1)}s`;
  // Rounded as a whole first, so 119.6 s reads 2m 0s rather than 1m 60s.
  const whole = Math.round(s);
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

export function shortModelName(id: string): string {
  const parts = id.split("/");
  return parts.length > 1 ? parts.slice(1).join("/") : id;
}

/** Share of each model row in percent: by cost, else by tokens when nothing cost anything. */
export function modelShares(rows: ModelRow[]): number[] {
  const cost = rows.reduce((a, r) => a + r.total_cost, 0);
  const tokens = rows.reduce((a, r) => a + tokenSum(r.total_tokens), 0);
  return rows.map((r) => {
    if (cost > 0) return (100 * r.total_cost) / cost;
    if (tokens > 0) return (100 * tokenSum(r.total_tokens)) / tokens;
    return 0;
  });
}

export interface Quota {
  used: number;
  limit: number;
  remaining: number;
  percent: number;
}

export function quotaOf(used: number, limit: number): Quota {
  return {
    used,
    limit,
    remaining: Math.max(0, limit - used),
    percent: limit > 0 ? Math.min(100, (100 * used) / limit) : 0,
  };
}

/** Colour of the quota bar: warning from 70 %, destructive from 90 %. */
export function quotaTone(percent: number): "brand" | "warning" | "destructive" {
  if (percent >= 90) return "destructive";
  if (percent >= 70) return "warning";
  return "brand";
}
