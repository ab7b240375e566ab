import { describe, expect, it } from "vitest";
import type { ToolPartData } from "@/shared/message-parts";
import { answerTotals, creditsText, thinkingLines, timelineItems, toolDuration, toolIcon, toolLabel } from "../timeline";

const tool = (name: string, input: Record<string, unknown> = {}, extra: Partial<ToolPartData["state"]> = {}): ToolPartData => ({
  type: "tool",
  tool: name,
  call_id: `c-${name}`,
  state: { status: "completed", input, ...extra },
});

describe("timeline items", () => {
  it("groups consecutive reasoning around tool items", () => {
    const read = tool("read");
    const items = timelineItems([
      { type: "reasoning", text: "a" },
      { type: "reasoning", text: "b" },
      { type: "tool", data: read },
      { type: "reasoning", text: "c" },
    ]);
    expect(items).toEqual([
      { kind: "thinking-group", texts: ["a", "b"] },
      { kind: "tool", part: read },
      { kind: "thinking-group", texts: ["c"] },
    ]);
  });

  it("splits thinking into trimmed non-empty lines", () => {
    expect(thinkingLines(["  one\n\n two ", "three\n"])).toEqual(["one", "two", "three"]);
  });
});

describe("tool rows", () => {
  it.each([
    ["bash with a long command", tool("bash", { command: "x".repeat(60) }), "x".repeat(47) + "..."],
    ["bash without a command", tool("bash"), "Run command"],
    ["read of a Windows path", tool("read", { file_path: "C:\\work\\notes.md" }), "notes.md"],
    ["edit without a path", tool("edit", { file_path: "" }), "file"],
    ["glob without a pattern", tool("glob"), "**/*"],
    ["task", tool("task", { description: "Survey the modules" }), "Survey the modules"],
    ["task without a description", tool("task"), "Subtask"],
    ["MCP tool without a title", tool("github_issues"), "github_issues"],
    ["any tool with a title", tool("bash", { command: "ls" }, { title: "List files" }), "List files"],
  ])("%s", (_, part, label) => {
    expect(toolLabel(part)).toBe(label);
  });

  it.each([
    ["read", "document"],
    ["multiedit", "pencil"],
    ["apply_patch", "patch"],
    ["web_fetch", "globe"],
    ["task", "layers"],
    ["artifact", "plug"],
    ["mcp_thing", "plug"],
  ])("icon of %s", (name, icon) => {
    expect(toolIcon(name)).toBe(icon);
  });

  it.each([
    [450, "450ms"],
    [12340, "12.3s"],
    [1000, "1.0s"],
  ])("a call of %i ms reads %s", (ms, shown) => {
    const start = new Date(Date.UTC(2026, 0, 1, 10, 0, 0)).toISOString();
    const end = new Date(Date.UTC(2026, 0, 1, 10, 0, 0) + ms).toISOString();
    expect(toolDuration(tool("bash", {}, { time_start: start, time_end: end }))).toBe(shown);
  });

  it("shows no duration without both times", () => {
    expect(toolDuration(tool("bash", {}, { time_start: "2026-01-01T10:00:00" }))).toBeNull();
  });
});

describe("totals", () => {
  it("sums the step-finish parts only", () => {
    const totals = answerTotals([
      { type: "step-start" },
      { type: "step-finish", tokens: { input: 1200, output: 30 }, cost: 0.0123 },
      { type: "step-finish", tokens: { input: 800 }, cost: 0.0077 },
      { type: "step-finish" },
    ]);
    expect(totals.input).toBe(2000);
    expect(totals.output).toBe(30);
    expect(creditsText(totals.cost)).toBe("2.00 cr");
  });
});
