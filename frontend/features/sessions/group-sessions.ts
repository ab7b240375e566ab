import { parseBackendTime } from "@/shared/time";

export type DateGroupLabel = "today" | "yesterday" | "previous7Days" | "previous30Days" | "older";

export interface DateGroup<T> {
  label: DateGroupLabel;
  sessions: T[];
}

const DAY = 86_400_000;

/** Groups conversations by their last update, newest group first; empty groups are dropped. */
export function groupSessionsByDate<T extends { time_updated: string }>(list: T[], now = new Date()): DateGroup<T>[] {
  const t0 = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const bounds: [DateGroupLabel, number][] = [
    ["today", t0],
    ["yesterday", t0 - DAY],
    ["previous7Days", t0 - 7 * DAY],
    ["previous30Days", t0 - 30 * DAY],
  ];
  const groups = new Map<DateGroupLabel, T[]>();
  for (const session of list) {
    const time = parseBackendTime(session.time_updated);
    const label = bounds.find(([, start]) => time >= start)?.[0] ?? "older";
    groups.set(label, [...(groups.get(label) ?? []), session]);
  }
  const order: DateGroupLabel[] = ["today", "yesterday", "previous7Days", "previous30Days", "older"];
  return order.filter((l) => groups.has(l)).map((label) => ({ label, sessions: groups.get(label)! }));
}
