// Reading, writing and describing automation schedules, and the page's time texts.
import { parseBackendTime } from "@/shared/time";

export type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface ScheduleConfig {
  type: "cron" | "interval" | string;
  cron?: string | null;
  hours?: number | null;
  minutes?: number | null;
}

const DAY_KEYS: Record<string, string> = {
  "0": "days.sun",
  "1": "days.mon",
  "2": "days.tue",
  "3": "days.wed",
  "4": "days.thu",
  "5": "days.fri",
  "6": "days.sat",
  "7": "days.sun",
  "*": "days.everyday",
  "1-5": "days.weekdays",
  "0,6": "days.weekends",
};

/** "Weekdays 09:00", "Fri 17:00"; an expression of fewer than five fields as it stands. */
export function describeCron(expression: string, t: Translate): string {
  const fields = expression.split(" ");
  if (fields.length < 5) return expression;
  const [minute, hour, , , dow] = fields;
  const time = `${hour.padStart(2, "0")}:${minute.padStart(2, "0")}`;
  const key = DAY_KEYS[dow];
  return `${key ? t(key) : dow} ${time}`;
}

export function describeSchedule(config: ScheduleConfig | null | undefined, t: Translate): string {
  if (config?.type === "cron" && config.cron) return describeCron(config.cron, t);
  if (config?.type === "interval") {
    const h = config.hours ?? 0;
    const m = config.minutes ?? 0;
    if (h > 0 && m > 0) return t("everyHM", { h, m });
    if (h > 0) return t("everyNHours", { n: h });
    if (m > 0) return t("everyNMinutes", { n: m });
  }
  return "\u2014";
}

export interface ParsedCron {
  minute: number;
  hour: number;
  days: number[];
}

function leadingInt(text: string): number {
  const m = /^\d+/.exec(text);
  return m ? parseInt(m[0], 10) : 0;
}

/** The editor's reading of an expression: minute, hour and the set of week days. */
export function parseScheduleCron(expression: string): ParsedCron {
  const fields = expression.split(" ");
  if (fields.length < 5) return { minute: 0, hour: 8, days: [] };
  const dow = fields[4];
  let days: number[];
  if (dow === "*") days = [0, 1, 2, 3, 4, 5, 6];
  else if (dow === "1-5") days = [1, 2, 3, 4, 5];
  else if (dow === "0,6") days = [0, 6];
  else
    days = dow
      .split(",")
      .map((p) => parseInt(p, 10))
      .filter((n) => !Number.isNaN(n));
  return { minute: leadingInt(fields[0]), hour: leadingInt(fields[1]), days };
}

export function buildScheduleCron(hour: number, minute: number, days: number[]): string {
  const sorted = [...days].sort((a, b) => a - b);
  let field: string;
  if (sorted.length === 0 || sorted.length === 7) field = "*";
  else if (sorted.length === 5 && sorted.join(",") === "1,2,3,4,5") field = "1-5";
  else if (sorted.length === 2 && sorted[0] === 0 && sorted[1] === 6) field = "0,6";
  else field = sorted.join(",");
  return `${minute} ${hour} * * ${field}`;
}

export type Preset = "everyday" | "weekdays" | "weekends";

export const PRESET_DAYS: Record<Preset, number[]> = {
  everyday: [0, 1, 2, 3, 4, 5, 6],
  weekdays: [1, 2, 3, 4, 5],
  weekends: [0, 6],
};

export function presetMarked(preset: Preset, days: number[]): boolean {
  if (preset === "everyday") return days.length === 0 || days.length === 7;
  if (preset === "weekdays") return days.length === 5 && days.every((d) => d >= 1 && d <= 5);
  return days.length === 2 && days.includes(0) && days.includes(6);
}

export function formatRelativeTime(timestamp: string | null | undefined, t: Translate, now = Date.now()): string {
  if (!timestamp) return "";
  const at = parseBackendTime(timestamp);
  if (Number.isNaN(at)) return "";
  const minutes = Math.floor((now - at) / 60_000);
  if (minutes < 1) return t("justNow");
  if (minutes < 60) return t("minutesAgo", { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("hoursAgo", { n: hours });
  return t("daysAgo", { n: Math.floor(hours / 24) });
}

export function formatRunDuration(start: string | null | undefined, finish: string | null | undefined): string {
  if (!start || !finish) return "";
  const ms = parseBackendTime(finish) - parseBackendTime(start);
  if (Number.isNaN(ms)) return "";
  if (ms < 1000) return "<1s";
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

/** The last folder of a workspace path ("" for a path that ends in a separator). */
export function workspaceLabel(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/");
  return parts[parts.length - 1];
}

export function formatNextRun(timestamp: string, locale: string): string {
  const at = parseBackendTime(timestamp);
  if (Number.isNaN(at)) return "";
  return new Date(at).toLocaleString(locale, { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}
