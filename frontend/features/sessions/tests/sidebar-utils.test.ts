import { describe, expect, it } from "vitest";
import {
  buildRows,
  compactNumber,
  fileNameFromDisposition,
  nextFocus,
  removeSession,
  renameValue,
  restoreSession,
  titleBarText,
  usageColor,
  usageShare,
  visibleSessions,
} from "@/features/sessions/sidebar-utils";
import type { SessionRecord } from "@/shared/types";

const session = (id: string, title: string, time_updated: string, directory: string | null = null): SessionRecord =>
  ({ id, title, time_updated, directory }) as SessionRecord;

describe("sidebar rules", () => {
  it("one character filters loaded titles; a server answer replaces them", () => {
    const loaded = [session("1", "Alpha", "2026-01-01T00:00:00"), session("2", "", "2026-01-01T00:00:00")];
    expect(visibleSessions(loaded, "l", undefined, "New conversation").map((h) => h.session.id)).toEqual(["1"]);
    expect(visibleSessions(loaded, "new", undefined, "New conversation").map((h) => h.session.id)).toEqual(["2"]);
    const hits = [{ session: loaded[1], snippet: "x" }];
    expect(visibleSessions(loaded, "ab", hits, "New conversation")).toBe(hits);
  });

  it("rows: headers per group, keys skip headers and wrap", () => {
    const now = new Date(2026, 5, 10, 12);
    const pad = (n: number) => String(n).padStart(2, "0");
    const local = (d: Date) =>
      `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:00`;
    const rows = buildRows(
      [
        { session: session("a", "A", local(new Date(2026, 5, 10, 0, 0))), snippet: null },
        { session: session("b", "B", local(new Date(2026, 5, 9, 23, 59))), snippet: null },
      ],
      now,
    );
    expect(rows.map((r) => (r.kind === "header" ? r.label : r.session.id))).toEqual(["today", "a", "yesterday", "b"]);
    expect(nextFocus(rows, -1, "ArrowDown")).toBe(1);
    expect(nextFocus(rows, 1, "ArrowUp")).toBe(3);
    expect(nextFocus(rows, 3, "ArrowDown")).toBe(1);
    expect(nextFocus(rows, 1, "End")).toBe(3);
    expect(nextFocus(rows, 1, "x")).toBeNull();
  });

  it.each([
    ["  Report  ", "Old", "Report"],
    ["   ", "Old", null],
    ["New conversation", "New conversation", null],
  ])("rename %j from %j sends %j", (input, current, expected) => {
    expect(renameValue(input, current)).toBe(expected);
  });

  it("usage figures", () => {
    expect([2_500_000, 1_000_000, 12_345, 999_600, 750].map(compactNumber)).toEqual(["2.5M", "1M", "12K", "1000K", "750"]);
    expect(usageShare(750, 1000)).toBe(75);
    expect(usageColor(75)).toBe("var(--color-warning)");
    expect(usageShare(150, 100)).toBe(100);
    expect(usageColor(100)).toBe("var(--color-destructive)");
  });

  it("two pending deletions: undoing one brings back only that one, where it was", () => {
    const ids = (pages: { id: string }[][]) => pages.map((p) => p.map((s) => s.id));
    const start = [[{ id: "a" }, { id: "b" }, { id: "c" }], [{ id: "d" }]];
    const first = removeSession(start, "b");
    const second = removeSession(first.pages, "d");
    expect(ids(second.pages)).toEqual([["a", "c"], []]);
    // a conversation started meanwhile heads the first page
    const meanwhile = [[{ id: "n" }, ...second.pages[0]], second.pages[1]];
    const undone = restoreSession(meanwhile, first.removed!);
    expect(ids(undone)).toEqual([["n", "a", "b", "c"], []]);
    // restoring twice, or when the list already holds it again, changes nothing
    expect(restoreSession(undone, first.removed!)).toBe(undone);
    expect(removeSession(start, "zz").removed).toBeNull();
  });

  it("file name from Content-Disposition", () => {
    expect(fileNameFromDisposition(`attachment; filename="x.pdf"; filename*=UTF-8''Pr%C3%BCfung.pdf`, "d.pdf")).toBe("Prüfung.pdf");
    expect(fileNameFromDisposition(`attachment; filename="x.pdf"`, "d.pdf")).toBe("x.pdf");
    expect(fileNameFromDisposition(null, "d.pdf")).toBe("d.pdf");
  });

  it.each([
    ["/settings/x", "Velmora - Settings"],
    ["/c/new", "Velmora - New Chat"],
    ["/c/_", "Velmora - Chat"],
    ["/plugins", "Velmora"],
  ])("title bar text of %s", (path, text) => {
    expect(titleBarText(path)).toBe(text);
  });
});
