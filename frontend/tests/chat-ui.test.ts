import { describe, expect, it } from "vitest";
import {
  defaultModelId,
  formatPrice,
  groupModels,
  normalizeModelName,
  priceCents,
  scoreEntryFor,
  triggerLabel,
} from "@/lib/chat-ui/model-picker";
import { computeContextUsage } from "@/lib/chat-ui/context-usage";
import {
  applyMention,
  attachmentSuggestions,
  detectMention,
  fileKind,
  folderLabel,
  formatFileSize,
  mergeAttachments,
} from "@/lib/chat-ui/composer-utils";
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
} from "@/lib/chat-ui/sidebar-utils";
import type { FileRecord, MessageRecord, ModelRecord, SessionRecord } from "@/lib/types";

const model = (id: string, name: string, prompt = 1, completion = 1, provider_id = "openrouter"): ModelRecord => ({
  id,
  name,
  provider_id,
  pricing: { prompt, completion },
});

describe("model picker", () => {
  it("normalises provider prefixes, brackets, stamps and filler words", () => {
    expect(normalizeModelName("Anthropic: Claude Sonnet 4.5 (thinking)")).toBe("claudesonnet45");
    expect(normalizeModelName("Google: Gemini 3 Flash Preview (free)")).toBe("gemini3flash");
    expect(normalizeModelName("gpt-4o-2024-08-06")).toBe("gpt4o");
  });

  it.each([
    ["Anthropic: Claude Opus 4.6", 53],
    ["Google: Gemini 3 Flash Preview (free)", 46.4],
    ["OpenAI: GPT-5.1-Codex-Mini", 43.1],
    ["Z.AI: GLM 4.6", null],
  ])("%s matches score %s", (name, score) => {
    expect(scoreEntryFor(name)?.arenaScore ?? null).toBe(score);
  });

  it("quality order: scored by score, unscored after, ties by name", () => {
    const list = [
      model("z", "Zeta Unknown"),
      model("glm", "GLM 5"),
      model("a", "Alpha Unknown"),
      model("s", "Anthropic: Claude Sonnet 4.6"),
    ];
    expect(groupModels(list, "quality", "byok").paid.map((m) => m.id)).toEqual(["s", "glm", "a", "z"]);
  });

  it("price order and price texts", () => {
    const list = [model("b", "B", 0.1, 1), model("a", "A", 0.075, 1)];
    expect(groupModels(list, "price", "byok").paid.map((m) => m.id)).toEqual(["a", "b"]);
    expect(formatPrice(priceCents(0.075))).toBe("$0.080/M");
    expect(formatPrice(priceCents(0.1))).toBe("$0.10/M");
    expect(formatPrice(priceCents(15))).toBe("$15.00/M");
    expect(formatPrice(priceCents(0))).toBe("FREE");
  });

  it("pinned free model, free sort hides paid, chatgpt keeps route order", () => {
    const list = [model("velmora/best-free", "Best Free", 0, 0), model("p", "Paid"), model("f", "Free One", 0, 0)];
    const g = groupModels(list, "free", "velmora");
    expect(g.pinned?.id).toBe("velmora/best-free");
    expect(g.paid).toEqual([]);
    expect(g.free.map((m) => m.id)).toEqual(["f"]);
    const sub = [model("2", "Z", 0, 0, "openai-subscription"), model("1", "A", 0, 0, "openai-subscription")];
    expect(groupModels(sub, "name", "chatgpt").free.map((m) => m.id)).toEqual(["2", "1"]);
  });

  it.each([
    ["velmora with best-free", "velmora", [model("x", "X"), model("velmora/best-free", "B", 0, 0)], "velmora/best-free"],
    ["byok first free", "byok", [model("x", "X"), model("f", "F", 0, 0)], "f"],
    ["byok no free", "byok", [model("x", "X"), model("y", "Y")], "x"],
    ["chatgpt default", "chatgpt", [model("o/a", "A"), model("openai-subscription/gpt-5.4", "G")], "openai-subscription/gpt-5.4"],
  ])("default choice: %s", (_n, provider, list, expected) => {
    expect(defaultModelId(list, provider)).toBe(expected);
  });

  it("trigger label falls back to the id's last segment", () => {
    expect(triggerLabel([], "openrouter/anthropic/claude")).toBe("claude");
    expect(triggerLabel([], null)).toBe("...");
  });
});

const assistant = (tokens: unknown, parts: unknown[] = []): MessageRecord => ({
  id: Math.random().toString(36),
  session_id: "s",
  time_created: "",
  data: { role: "assistant", tokens },
  parts: parts.map((data, i) => ({ id: String(i), message_id: "m", session_id: "s", time_created: "", data: data as never })),
});

describe("context meter", () => {
  it("reads the last step-finish and caps at 100", () => {
    const m = assistant(null, [
      { type: "step-finish", tokens: { input: 1, output: 1 } },
      { type: "step-finish", tokens: { input: 150000, output: 2000, reasoning: 1000, cache_read: 30000 } },
    ]);
    const u = computeContextUsage([m]);
    expect(u.totalTokens).toBe(183000);
    expect(Math.round(u.percentage)).toBe(92);
    expect(computeContextUsage([assistant({ input: 250000 })]).percentage).toBe(100);
  });

  it("a message with zero usage keeps the earlier figures; compaction flag from any part", () => {
    const u = computeContextUsage([
      assistant({ input: 1000, output: 10 }),
      assistant({ input: 0, output: 0 }, [{ type: "compaction", auto: true }]),
    ]);
    expect(u.totalTokens).toBe(1010);
    expect(u.hasCompaction).toBe(true);
  });
});

const file = (name: string, path = "/p/" + name, size = 1): FileRecord => ({
  file_id: name + Math.random(),
  name,
  path,
  size,
  mime_type: "",
  source: "uploaded",
});

describe("composer rules", () => {
  it.each([
    ["see @rep", 8, { query: "rep", start: 4 }],
    ["ab@rep", 6, null],
    ["@rep ort", 8, null],
    ["@", 1, { query: "", start: 0 }],
  ])("detectMention(%j, %i)", (text, caret, expected) => {
    expect(detectMention(text, caret)).toEqual(expected);
  });

  it("choosing a mention inserts the name and a blank", () => {
    const text = "see @rep and";
    const m = detectMention(text, 8)!;
    expect(applyMention(text, m, "report.md").text).toBe("see @report.md  and");
  });

  it("merge drops duplicates in the list and in the batch", () => {
    const a = file("a.txt");
    const r = mergeAttachments([a], [{ ...a, file_id: "other" }, file("b.txt"), file("b.txt", "/p/b.txt")]);
    expect(r.list.map((f) => f.name)).toEqual(["a.txt", "b.txt"]);
    expect(r.skipped).toBe(2);
  });

  it.each([
    [["a.csv", "b.pdf"], ["suggestSummarize", "suggestExtract"]],
    [["a.pptx", "b.txt", "c.txt"], ["suggestConvert", "suggestCompare"]],
    [["a.csv", "b.pdf", "c.pptx"], ["suggestSummarize", "suggestExtract"]],
  ])("suggestions for %j", (names, expected) => {
    expect(attachmentSuggestions(names)).toEqual(expected);
  });

  it("sizes, kinds and folder labels", () => {
    expect([1023, 1024, 1536, 1048576].map(formatFileSize)).toEqual(["1023 B", "1.0 KB", "1.5 KB", "1.0 MB"]);
    expect(fileKind({ name: "x.rs", mime_type: "application/octet-stream" })).toBe("code");
    expect(fileKind({ name: "x", mime_type: "image/png" })).toBe("image");
    expect(fileKind({ name: "x.pdf", mime_type: "application/pdf" })).toBe("document");
    expect(folderLabel("C:\\work\\proj\\")).toBe("proj");
    expect(folderLabel(".")).toBeNull();
  });
});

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

import {
  artifactKindLabel,
  bodyParts,
  classifyCodeBlock,
  collectSources,
  formatToolDuration,
  looksLikeFilePath,
  safeFileBase,
  safeUrl,
  showGeneratingDots,
  streamStatus,
  toolTitle,
  type PartData,
  type ToolPartData,
} from "@/lib/chat-ui/reply-utils";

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

  it.each([
    ["react", undefined, "Component · TSX"],
    ["csv", undefined, "Spreadsheet · CSV"],
    ["pptx", undefined, "Presentation · PPTX"],
    ["code", "kotlin", "Code · Kotlin"],
    ["code", "objectiveC", "Code · ObjectiveC"],
    ["code", undefined, "Code"],
    ["unheard-of", "rust", "Code · Rust"],
  ])("artifact subtitle of %s (%s)", (kind, language, expected) => {
    expect(artifactKindLabel(kind, language)).toBe(expected);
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
  permissionDescription,
  questionOptions,
  selectedPreview,
} from "@/lib/chat-ui/prompt-utils";

describe("prompt rules", () => {
  it("permission texts, countdown", () => {
    expect(permissionDescription("bash")[0]).toBe("Run a shell command");
    expect(permissionDescription("mcp_x")[0]).toBe("Run a tool action");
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

import { groupMessages, showPendingBubble } from "@/lib/chat-ui/message-groups";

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
});
