import { describe, expect, it } from "vitest";
import { compareCells, csvFileName, filterRows, nextSort, parseTable, sortRows, type Sort } from "@/features/artifacts/table";
import { fixMessage } from "@/features/artifacts/fix-message";
import { buildPreviewPage, scriptLiteral } from "@/features/artifacts/preview-page";
import { zoomStep } from "@/features/artifacts/components/previews/svg-view";
import { frameError } from "@/features/artifacts/components/previews/react-renderer";

describe("delimited text", () => {
  it.each([
    ["comma", "a,b,c\n1,2,3", ["a", "b", "c"], [["1", "2", "3"]]],
    ["tab", "a\tb\n1\t2", ["a", "b"], [["1", "2"]]],
    ["vertical bar", "a|b\n1|2", ["a", "b"], [["1", "2"]]],
    ["semicolon", "a;b\n1;2", ["a", "b"], [["1", "2"]]],
    ["unit separator", "a\u001fb\n1\u001f2", ["a", "b"], [["1", "2"]]],
    ["quoted separators and empty lines", 'name,note\n"Smith, J","said ""hi"""\n\n', ["name", "note"], [["Smith, J", 'said "hi"']]],
    ["one column falls back to a comma", "alone\nrow", ["alone"], [["row"]]],
  ])("parses %s", (_, text, header, rows) => {
    expect(parseTable(text)).toEqual({ header, rows });
  });

  it("gives an empty header for no rows", () => {
    expect(parseTable("")).toEqual({ header: [], rows: [] });
    expect(parseTable("\n\n")).toEqual({ header: [], rows: [] });
  });

  it("searches any cell in lower case, ignoring surrounding blanks", () => {
    const rows = [["Alice", "Dawn"], ["Bob", "dusk"], ["Carol", "Noon"]];
    expect(filterRows(rows, "  DAWN ")).toEqual([["Alice", "Dawn"]]);
    expect(filterRows(rows, "o")).toEqual([["Bob", "dusk"], ["Carol", "Noon"]]);
    expect(filterRows(rows, "   ")).toBe(rows);
  });

  it("cycles a column's sort through ascending, descending and none", () => {
    let s: Sort | null = null;
    const seen = [0, 0, 0, 1, 0].map((c) => (s = nextSort(s, c)));
    expect(seen).toEqual([
      { column: 0, direction: "asc" },
      { column: 0, direction: "desc" },
      null,
      { column: 1, direction: "asc" },
      { column: 0, direction: "asc" },
    ]);
  });

  it.each([
    ["numbers as numbers, the empty cell first", ["10", "9", ""], ["", "9", "10"]],
    ["mixed text in text order", ["b10", "b9"], ["b10", "b9"]],
    ["case and accents ignored", ["b", "A", "é"], ["A", "b", "é"]],
  ])("sorts %s", (_, cells, expected) => {
    const rows = cells.map((c) => [c]);
    expect(sortRows(rows, { column: 0, direction: "asc" }).map((r) => r[0])).toEqual(expected);
    expect(sortRows(rows, { column: 0, direction: "desc" }).map((r) => r[0])).toEqual([...expected].reverse());
  });

  it("counts a missing cell as empty text", () => {
    expect(compareCells(undefined, "a")).toBeLessThan(0);
    expect(sortRows([["x", "b"], ["y"]], { column: 1, direction: "asc" })).toEqual([["y"], ["x", "b"]]);
  });

  it.each([
    [undefined, "data.csv"],
    ["reports/2026\\q1.csv", "reports_2026_q1.csv"],
  ])("names the download of title %s %s", (title, name) => {
    expect(csvFileName(title)).toBe(name);
  });
});

describe("repair request", () => {
  it.each([
    ["React component", "Counter", 'The React component "Counter" failed to render.'],
    ["Mermaid diagram", undefined, "The Mermaid diagram failed to render."],
    [undefined, undefined, "The artifact failed to render."],
  ])("names %s %s", (type, title, first) => {
    expect(fixMessage("boom", type, title)).toBe(`${first}\nError:\n\`\`\`\nboom\n\`\`\`\nPlease fix this error.`);
  });
});

describe("component preview page", () => {
  it("keeps artifact code inside its script whatever it contains", () => {
    const code = 'const s = "</script><script>window.__ran=1</script>"; \u2028 function App() { return s; }';
    const page = buildPreviewPage(code);
    // The only script ends are the page's own: three loaded scripts and the boot script.
    expect(page.match(/<\/script>/gi)).toHaveLength(4);
    expect(page).not.toContain("window.__ran=1</script>");
    const literal = scriptLiteral(code);
    expect(literal).not.toMatch(/[<>\u2028]/);
    expect(JSON.parse(literal)).toBe(code);
  });

  it("loads its scripts from the export only", () => {
    const page = buildPreviewPage("function App() {}");
    const sources = [...page.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
    expect(sources).toEqual(["/vendor/react.min.js", "/vendor/babel.min.js", "/vendor/tailwind.min.js"]);
  });
});

describe("preview controls", () => {
  it("keeps the zoom between 25 and 400 percent", () => {
    expect([zoomStep(50, -25), zoomStep(25, -25), zoomStep(375, 25), zoomStep(400, 25)]).toEqual([25, 25, 400, 400]);
  });

  it("takes an error only from its own frame, with the right type and a text", () => {
    const own = {} as Window;
    const other = {} as Window;
    const msg = (source: Window, data: unknown) => ({ source, data }) as MessageEvent;
    expect(frameError(msg(own, { type: "artifact-error", error: "bad" }), own)).toBe("bad");
    expect(frameError(msg(other, { type: "artifact-error", error: "bad" }), own)).toBeNull();
    expect(frameError(msg(own, { type: "other", error: "bad" }), own)).toBeNull();
    expect(frameError(msg(own, { type: "artifact-error", error: 3 }), own)).toBeNull();
    expect(frameError(msg(own, "artifact-error"), own)).toBeNull();
    expect(frameError(msg(own, { type: "artifact-error", error: "bad" }), null)).toBeNull();
  });
});
