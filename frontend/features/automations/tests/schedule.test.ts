import { describe, expect, it } from "vitest";
import {
  buildScheduleCron,
  describeCron,
  describeSchedule,
  formatRelativeTime,
  formatRunDuration,
  parseScheduleCron,
  presetMarked,
  workspaceLabel,
} from "../schedule";
import { pollInterval, runEnded, type Automation } from "../api";

const EN: Record<string, string> = {
  "days.sun": "Sun",
  "days.mon": "Mon",
  "days.fri": "Fri",
  "days.sat": "Sat",
  "days.everyday": "Daily",
  "days.weekdays": "Weekdays",
  "days.weekends": "Weekends",
  everyHM: "Every {{h}}h {{m}}m",
  everyNHours: "Every {{n}} hours",
  everyNMinutes: "Every {{n}} min",
  justNow: "just now",
  minutesAgo: "{{n}}m ago",
  hoursAgo: "{{n}}h ago",
  daysAgo: "{{n}}d ago",
};
const t = (key: string, o?: Record<string, unknown>) =>
  (EN[key] ?? key).replace(/\{\{(\w+)\}\}/g, (_, k: string) => String(o?.[k]));

describe("schedule texts", () => {
  it.each([
    ["0 8 * * *", "Daily 08:00"],
    ["0 9 * * 1-5", "Weekdays 09:00"],
    ["0 17 * * 5", "Fri 17:00"],
    ["0 12 * * 6", "Sat 12:00"],
    ["0 8 * * 7", "Sun 08:00"],
    ["0 8 * * 1,3", "1,3 08:00"],
    ["*/5 8 * * 0,6", "Weekends 08:*/5"],
    ["0 8 *", "0 8 *"],
  ])("describeCron(%s) = %s", (expr, text) => expect(describeCron(expr, t)).toBe(text));

  it.each([
    [{ type: "interval", hours: 2, minutes: 15 }, "Every 2h 15m"],
    [{ type: "interval", hours: 3 }, "Every 3 hours"],
    [{ type: "interval", minutes: 30 }, "Every 30 min"],
    [{ type: "interval", hours: 0, minutes: 0 }, "\u2014"],
    [{ type: "cron", cron: "" }, "\u2014"],
    [{ type: "weekly" }, "\u2014"],
  ])("describeSchedule(%j) = %s", (config, text) => expect(describeSchedule(config, t)).toBe(text));
});

describe("schedule editor reading and writing", () => {
  it.each([
    ["30 7 * * 1,3", { minute: 30, hour: 7, days: [1, 3] }],
    ["0 8 * * *", { minute: 0, hour: 8, days: [0, 1, 2, 3, 4, 5, 6] }],
    ["*/5 1,2 * * 1-3", { minute: 0, hour: 1, days: [1] }],
    ["0 9", { minute: 0, hour: 8, days: [] }],
    ["0 9 * * mon,2", { minute: 0, hour: 9, days: [2] }],
  ])("parseScheduleCron(%s)", (expr, parsed) => expect(parseScheduleCron(expr)).toEqual(parsed));

  it.each([
    [[6, 0], "0,6"],
    [[], "*"],
    [[0, 1, 2, 3, 4, 5, 6], "*"],
    [[5, 1, 3, 2, 4], "1-5"],
    [[3, 1], "1,3"],
  ])("buildScheduleCron days %j -> %s", (days, field) => expect(buildScheduleCron(7, 30, days)).toBe(`30 7 * * ${field}`));

  it("marks presets from the parsed days", () => {
    expect(presetMarked("everyday", [])).toBe(true);
    expect(presetMarked("weekdays", [1, 2, 3, 4, 5])).toBe(true);
    expect(presetMarked("weekdays", [0, 1, 2, 3, 4])).toBe(false);
    expect(presetMarked("weekends", [6, 0])).toBe(true);
  });
});

describe("times on the page", () => {
  const now = Date.parse("2026-03-14T12:00:00Z");
  it.each([
    ["2026-03-14T11:59:30", "just now"],
    ["2026-03-14T11:15:00", "45m ago"],
    ["2026-03-14T07:00:00", "5h ago"],
    ["2026-03-11T12:00:00", "3d ago"],
    ["", ""],
  ])("formatRelativeTime(%s) reads the time as UTC", (ts, text) => expect(formatRelativeTime(ts, t, now)).toBe(text));

  it.each([
    ["2026-03-14T12:00:00", "2026-03-14T12:00:00.400", "<1s"],
    ["2026-03-14T12:00:00", "2026-03-14T12:00:42", "42s"],
    ["2026-03-14T12:00:00", "2026-03-14T12:02:05", "2m 5s"],
    ["2026-03-14T12:00:00", null, ""],
  ])("formatRunDuration(%s, %s) = %s", (a, b, text) => expect(formatRunDuration(a, b)).toBe(text));

  it("labels a workspace by its last folder", () => {
    expect(workspaceLabel("C:\\Users\\me\\notes")).toBe("notes");
    expect(workspaceLabel("/home/me/project/")).toBe("");
  });

  it("polls fast only while something runs", () => {
    const a = (status: string | null) => ({ last_run_status: status }) as Automation;
    expect(pollInterval([a("success"), a("running")])).toBe(3000);
    expect(pollInterval([a("success"), a(null)])).toBe(30000);
    expect(pollInterval(undefined)).toBe(30000);
  });

  const run = (id: string, status: string | null, at: string | null) => ({ id, last_run_status: status, last_run_at: at }) as Automation;
  it.each([
    ["a run that finished", [run("a", "running", null)], [run("a", "success", "t1")], true],
    ["a run that failed", [run("a", "running", "t0")], [run("a", "error", "t0")], true],
    ["a run started and ended between two readings", [run("a", "success", "t0")], [run("a", "success", "t1")], true],
    ["a run still going", [run("a", "success", "t0")], [run("a", "running", "t0")], false],
    ["nothing changed", [run("a", "success", "t0"), run("b", null, null)], [run("a", "success", "t0"), run("b", null, null)], false],
    ["the first reading", undefined, [run("a", "success", "t0")], false],
    ["a new automation", [], [run("a", null, null)], false],
  ] as const)("conversation list after %s", (_name, before, after, ended) => {
    expect(runEnded(before as Automation[] | undefined, after as unknown as Automation[])).toBe(ended);
  });
});
