import { describe, expect, it } from "vitest";
import { groupSessionsByDate } from "@/features/sessions/group-sessions";
import { parseBackendTime } from "@/shared/time";

describe("conversation date groups", () => {
  const now = new Date(2026, 2, 10, 15, 0, 0); // local time
  const t0 = new Date(2026, 2, 10).getTime();
  const iso = (ms: number) => new Date(ms).toISOString().replace("Z", ""); // backend form: UTC, no zone
  const day = 86_400_000;

  it("sorts conversations into the fixed groups, keeping input order and dropping empty ones", () => {
    const list = [
      { id: "a", time_updated: iso(t0) },
      { id: "b", time_updated: iso(t0 - 1) },
      { id: "c", time_updated: iso(t0 - 7 * day) },
      { id: "d", time_updated: iso(t0 + 3600_000) },
      { id: "e", time_updated: "not a date" },
    ];
    expect(groupSessionsByDate(list, now).map((g) => [g.label, g.sessions.map((s) => s.id)])).toEqual([
      ["today", ["a", "d"]],
      ["yesterday", ["b"]],
      ["previous7Days", ["c"]],
      ["older", ["e"]],
    ]);
  });

  it("reads backend times without a zone as UTC", () => {
    expect(parseBackendTime("2026-03-10T12:00:00")).toBe(Date.UTC(2026, 2, 10, 12));
    expect(parseBackendTime("2026-03-10T12:00:00.250")).toBe(Date.UTC(2026, 2, 10, 12, 0, 0, 250));
    expect(parseBackendTime("2026-03-10T12:00:00+02:00")).toBe(Date.UTC(2026, 2, 10, 10));
    expect(parseBackendTime("")).toBeNaN();
  });
});
