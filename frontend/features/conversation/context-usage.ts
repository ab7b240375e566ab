// How full the context window was at the last step of the conversation.
import type { MessageRecord } from "@/shared/types";

export const CONTEXT_WINDOW = 200_000;

export interface ContextUsage {
  totalTokens: number;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalCacheRead: number;
  totalCacheWrite: number;
  percentage: number;
  hasCompaction: boolean;
}

interface Tokens {
  input?: number;
  output?: number;
  reasoning?: number;
  cache_read?: number;
  cache_write?: number;
  cache?: { read?: number; write?: number };
}

function usageOf(m: MessageRecord): Tokens | null {
  const finishes = m.parts.filter((p) => p.data.type === "step-finish");
  const last = finishes[finishes.length - 1];
  const t = (last?.data.tokens as Tokens | undefined) ?? (m.data.tokens as Tokens | undefined);
  return t && typeof t === "object" ? t : null;
}

export function computeContextUsage(messages: MessageRecord[]): ContextUsage {
  const hasCompaction = messages.some((m) => m.parts.some((p) => p.data.type === "compaction"));
  let cur = { input: 0, output: 0, read: 0, write: 0 };
  for (const m of messages) {
    if (m.data.role !== "assistant") continue;
    const t = usageOf(m);
    if (!t) continue;
    const input = t.input ?? 0;
    const output = (t.output ?? 0) + (t.reasoning ?? 0);
    const read = t.cache_read ?? t.cache?.read ?? 0;
    const write = t.cache_write ?? t.cache?.write ?? 0;
    if (input + output + read > 0) cur = { input, output, read, write };
  }
  const totalTokens = cur.input + cur.output + cur.read;
  return {
    totalTokens,
    totalInputTokens: cur.input,
    totalOutputTokens: cur.output,
    totalCacheRead: cur.read,
    totalCacheWrite: cur.write,
    percentage: Math.min((totalTokens / CONTEXT_WINDOW) * 100, 100),
    hasCompaction,
  };
}

export function meterColor(percentage: number): string {
  if (percentage >= 90) return "var(--color-destructive)";
  if (percentage >= 75) return "var(--color-warning)";
  return "var(--text-tertiary)";
}
