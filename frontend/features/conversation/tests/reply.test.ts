import { describe, expect, it } from "vitest";
import { createI18n, translate } from "@/shared/i18n";
import { resources } from "@/shared/i18n/tables";
import type { MessageRecord } from "@/shared/types";

import {
  artifactKindLabel,
  bodyParts,
  classifyCodeBlock,
  collectSources,
  looksLikeFilePath,
  safeFileBase,
  showGeneratingDots,
  streamStatus,
  toolTitle,
} from "@/features/conversation/reply-utils";
import { formatToolDuration, safeUrl, type PartData, type ToolPartData } from "@/shared/message-parts";

const tool = (name: string, status: string, extra: Partial<ToolPartData["state"]> = {}): ToolPartData => ({
  type: "tool",
  tool: name,
  call_id: name + status,
  state: { status, ...extra },
});
const fakeT = (key: string, o?: Record<string, unknown>) => key + (o ? JSON.stringify(o) : "");

describe("reply rules", () => {
  it("body keeps text, live artifacts and plans only", () => {
    const parts: PartData[] = [
      { type: "reasoning", text: "r" },
      { type: "step-start" },
      tool("bash", "completed"),
      tool("artifact", "error"),
      tool("artifact", "completed"),
      tool("submit_plan", "running"),
      { type: "text", text: "hi" },
    ];
    expect(bodyParts(parts).map((p) => (p.type === "tool" ? (p as ToolPartData).tool : p.type))).toEqual(["artifact", "submit_plan", "text"]);
  });

  it.each([
    [tool("read", "running", { input: { file_path: "C:\\a\\b.txt" } }), 'toolRead{"name":"b.txt"}'],
    [tool("write", "running", { input: {} }), 'toolWrite{"name":"file"}'],
    [tool("web_fetch", "running", { input: { url: "https://example.com/" + "x".repeat(60) } }), 'toolFetch{"url":"https://example.com/xxxxxxxxxxxxxxxxx..."}'],
    [tool("task", "running", { input: {} }), "toolSubtask"],
    [tool("mystery", "running", { title: "Given title" }), "Given title"],
    [tool("mystery", "running"), "mystery"],
  ])("toolTitle %#", (part, expected) => {
    expect(toolTitle(part, fakeT)).toBe(expected);
  });

  it("durations", () => {
    expect(formatToolDuration("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.250Z")).toBe("250ms");
    expect(formatToolDuration("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:12.340Z")).toBe("12.3s");
    expect(formatToolDuration("2026-01-01T00:00:00.000Z", null)).toBeNull();
    // one stamp with its zone and one without still measure the same instant apart
    expect(formatToolDuration("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:01.000")).toBe("1.0s");
    expect(formatToolDuration("2026-01-01T00:00:00.000", "2026-01-01T00:00:00.999")).toBe("999ms");
  });

  it("status label and dots", () => {
    expect(streamStatus([tool("bash", "running")], false)).toBe("Working with tools");
    expect(streamStatus([], true)).toBe("Drafting response");
    expect(streamStatus([tool("bash", "completed")], false)).toBe("Finalizing output");
    expect(streamStatus([], false)).toBe("Preparing");
    expect(showGeneratingDots([{ type: "step-finish", reason: "tool_use" }], false)).toBe(true);
    expect(showGeneratingDots([{ type: "step-finish", reason: "stop" }], false)).toBe(false);
  });

  it("sources: same page twice listed once with the first search's data", () => {
    const a = tool("web_search", "completed", { metadata: { results: [{ url: "https://www.a.com/x", title: "First" }] } });
    const b = tool("web_search", "completed", { metadata: { results: [{ url: "https://www.a.com/x", title: "Second" }, { url: "https://b.org" }] } });
    const fetch = tool("web_fetch", "completed", { title: "Fetched  Page", metadata: { url: "https://c.net/p" } });
    const s = collectSources([a, b, fetch, tool("web_search", "running", { metadata: { results: [{ url: "https://d" }] } })]);
    expect(s.map((x) => [x.title, x.domain])).toEqual([
      ["First", "a.com"],
      ["b.org", "b.org"],
      ["Page", "c.net"],
    ]);
  });

  const i18n = createI18n(resources);
  it.each([
    ["react", undefined, "Component · TSX", "组件 · TSX"],
    ["csv", undefined, "Spreadsheet · CSV", "表格 · CSV"],
    ["pptx", undefined, "Presentation · PPTX", "演示文稿 · PPTX"],
    ["code", "kotlin", "Code · Kotlin", "代码 · Kotlin"],
    ["code", "objectiveC", "Code · ObjectiveC", "代码 · ObjectiveC"],
    ["code", undefined, "Code", "代码"],
    ["unheard-of", "rust", "Code · Rust", "代码 · Rust"],
  ])("artifact subtitle of %s (%s)", (kind, language, english, chinese) => {
    expect(artifactKindLabel(kind, language, i18n.getFixedT("en", "chat"))).toBe(english);
    expect(artifactKindLabel(kind, language, i18n.getFixedT("zh", "chat"))).toBe(chinese);
  });

  it("code blocks and file paths", () => {
    expect(classifyCodeBlock("", Array(14).fill("x").join("\n"))).toBeNull();
    expect(classifyCodeBlock("", Array(15).fill("x").join("\n"))).toBe("code");
    expect(classifyCodeBlock("", "  <svg></svg>")).toBe("svg");
    expect(classifyCodeBlock("tsx", "x")).toBe("react");
    expect(looksLikeFilePath("report.md")).toBe(false);
    expect(looksLikeFilePath("docs/report.md")).toBe(true);
    expect(looksLikeFilePath("C:\\tmp\\data.bin")).toBe(true);
    expect(safeFileBase("Q3 report/final")).toBe("Q3_report_final");
  });

  it.each([
    ["javascript:alert(1)", ""],
    ["data:text/html,x", ""],
    ["HTTPS://x.com", "HTTPS://x.com"],
    ["mailto:a@b", "mailto:a@b"],
    ["/relative:path", "/relative:path"],
    ["docs/a.md", "docs/a.md"],
  ])("safeUrl(%s)", (url, expected) => {
    expect(safeUrl(url)).toBe(expected);
  });
});

import {
  OTHER,
  answerValue,
  formatCountdown,
  isAnswered,
  permissionDetails,
  permissionKind,
  questionOptions,
  selectedPreview,
} from "@/features/conversation/prompt-utils";

describe("prompt rules", () => {
  it.each<[string, unknown, string | undefined, string[], ReturnType<typeof permissionDetails>]>([
    ["a command from the tool's input", { command: "rm -r build", description: "Clean" }, '{"command":"rm -r b', [], { command: "rm -r build", paths: [], url: null, message: null }],
    ["paths of a write and of a multi-edit", { file_path: "/w/a.txt", edits: [{ file_path: "/w/b.txt" }, { file_path: "/w/a.txt" }] }, undefined, [], { command: null, paths: ["/w/a.txt", "/w/b.txt"], url: null, message: null }],
    ["the message as JSON when the input is not known", undefined, '{"command":"ls -la","workdir":"/w"}', [], { command: "ls -la", paths: [], url: null, message: null }],
    ["an address to fetch", { url: "https://example.org/x" }, undefined, [], { command: null, paths: [], url: "https://example.org/x", message: null }],
    ["the plain message when nothing else tells", {}, "Run tool mcp_x with {query: ...", [], { command: null, paths: [], url: null, message: "Run tool mcp_x with {query: ..." }],
    ["patterns join the paths", { path: "/w" }, undefined, ["/w", "/w/*.md"], { command: null, paths: ["/w", "/w/*.md"], url: null, message: null }],
  ])("permission details: %s", (_name, input, message, patterns, expected) => {
    expect(permissionDetails(input, message, patterns)).toEqual(expected);
  });

  it("permission texts, countdown", () => {
    const t = (key: string) => translate(`chat:${key}`);
    expect(t(`permAction_${permissionKind("bash")}`)).toBe("Run a shell command");
    expect(t(`permAction_${permissionKind("mcp_x")}`)).toBe("Run a tool action");
    expect([300000, 60000, 59001, 0].map(formatCountdown)).toEqual(["5:00", "1:00", "1:00", "0:00"]);
  });

  it("question options from texts and records", () => {
    expect(questionOptions([" A ", "", { value: "B", description: "d" }, { title: "C" }, { label: 3 }, 7])).toEqual([
      { label: "A" },
      { label: "B", description: "d" },
      { label: "C", description: undefined },
    ]);
  });

  it.each([
    ["nothing chosen", { chosen: [], other: "" }, false, false],
    ["radio label", { chosen: ["a"], other: "" }, false, true],
    ["radio Other with blanks", { chosen: [OTHER], other: "  " }, false, false],
    ["radio Other with text", { chosen: [OTHER], other: "x" }, false, true],
    ["check boxes: Other alone still a checked box", { chosen: [OTHER], other: " " }, true, true],
    ["check boxes: none left checked", { chosen: [], other: "x" }, true, false],
  ])("answered: %s", (_name, answer, multi, expected) => {
    expect(isAnswered(answer, multi)).toBe(expected);
  });

  it("preview of the first selected option that has one, in the order chosen", () => {
    const options = [{ label: "a", preview: "A" }, { label: "b" }, { label: "c", preview: "C" }];
    expect(selectedPreview(options, ["c", "a"])).toBe("C");
    expect(selectedPreview(options, ["b", "a"])).toBe("A");
    expect(selectedPreview(options, ["b", OTHER])).toBeUndefined();
  });

  it("multi-question answers", () => {
    expect(answerValue({ chosen: ["b", OTHER, "a"], other: " mine " }, true)).toBe("b, mine, a");
    expect(answerValue({ chosen: [OTHER], other: " mine " }, false)).toBe("mine");
  });
});

import { groupMessages, showPendingBubble } from "@/features/conversation/message-groups";

const msg = (id: string, role: string, text: string, system = false): MessageRecord => ({
  id,
  session_id: "s",
  time_created: "",
  data: { role, ...(system ? { system: true } : {}) },
  parts: [{ id: id + "p", message_id: id, session_id: "s", time_created: "", data: { type: "text", text } }],
});

describe("message grouping", () => {
  it("a system user message between replies does not split them", () => {
    const g = groupMessages([msg("u1", "user", "q"), msg("a1", "assistant", "x"), msg("s", "user", "summary", true), msg("a2", "assistant", "y"), msg("u2", "user", "q2")]);
    expect(g.map((e) => e.kind)).toEqual(["user", "assistant", "user"]);
    const reply = g[1] as Extract<(typeof g)[number], { kind: "assistant" }>;
    expect(reply.ids).toEqual(["a1", "a2"]);
    expect(reply.parts.map((p) => p.text)).toEqual(["x", "y"]);
  });

  it("pending bubble until the prompt is stored", () => {
    expect(showPendingBubble("hi", [msg("u", "user", "other")])).toBe(true);
    expect(showPendingBubble("hi", [msg("u", "user", "hi")])).toBe(false);
    expect(showPendingBubble(null, [])).toBe(false);
  });

  it.each<[string, MessageRecord[], string[] | null, boolean]>([
    ["the same text sent before does not count as its stored copy", [msg("u1", "user", "hi"), msg("a1", "assistant", "A")], ["u1"], true],
    ["its own stored copy ends the bubble", [msg("u1", "user", "hi"), msg("a1", "assistant", "A"), msg("u2", "user", "hi")], ["u1"], false],
    ["without a record of earlier messages any copy ends it", [msg("u1", "user", "hi")], null, false],
  ])("pending bubble: %s", (_name, messages, known, shown) => {
    expect(showPendingBubble("hi", messages, known)).toBe(shown);
  });
});
