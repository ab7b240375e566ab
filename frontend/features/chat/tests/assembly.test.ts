import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeEventSource } from "@/shared/tests/fake-event-source";

vi.mock("@/shared/ui/toast", () => ({ toast: { error: vi.fn(), success: vi.fn(), message: vi.fn() } }));
const { toast } = await import("@/shared/ui/toast");
const { useChatStore } = await import("@/features/chat/chat-store");
const { subscribeToStream } = await import("@/features/chat/stream-subscription");
const { streamSession } = await import("@/features/chat/stream-events");
const { queryClient } = await import("@/shared/api/query-client");
const { useConnectionStore } = await import("@/features/chat/connection-store");
const { useArtifactStore } = await import("@/features/artifacts");
const { usePlanReviewStore } = await import("@/features/plan-review");
const { useActivityStore, computeDuration } = await import("@/features/activity");
const { TextPacer } = await import("@/features/chat/text-pacer");
const { useSettingsStore, DEFAULT_SETTINGS } = await import("@/shared/stores/settings-store");
const { jsonResponse } = await import("@/shared/tests/helpers");

let invalidate: { mock: { calls: unknown[][] } };
let stop: (() => void) | null = null;

function start(streamId = "st1", sessionId: string | null = "s1") {
  useChatStore.getState().beginSending("hi", []);
  useChatStore.getState().startGeneration(streamId, sessionId as string);
  stop = subscribeToStream(streamId);
  const es = FakeEventSource.latest();
  es.open();
  return es;
}

let nextId = 1;
const emit = (es: FakeEventSource, name: string, data: unknown = {}) => es.emit(name, data, nextId++);
const chat = () => useChatStore.getState();

beforeEach(() => {
  vi.useFakeTimers();
  FakeEventSource.instances = [];
  vi.stubGlobal("EventSource", FakeEventSource);
  useChatStore.getState().reset();
  useArtifactStore.setState({ isOpen: false, artifacts: [], activeArtifact: null, versionHistory: {} });
  usePlanReviewStore.getState().close();
  invalidate = vi.spyOn(queryClient, "invalidateQueries").mockResolvedValue(undefined);
  vi.mocked(toast.error).mockClear();
  nextId = 1;
  streamSession.lastStreamId = null;
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const refreshedKeys = () => invalidate.mock.calls.map((c: unknown[]) => JSON.stringify((c[0] as { queryKey: unknown }).queryKey));

describe("building the reply", () => {
  it("seals reasoning before text when a tool starts, and completes the tool", () => {
    const es = start();
    emit(es, "reasoning-delta", { text: "abc" });
    emit(es, "text-delta", { text: "Hi" });
    emit(es, "tool-call", { tool: "read", call_id: "c1", arguments: { path: "a" } });
    expect(chat().streamingParts.map((p) => p.type)).toEqual(["reasoning", "text", "tool"]);
    expect(chat().streamingParts[0]).toEqual({ type: "reasoning", text: "abc" });
    expect(chat().streamingParts[1]).toEqual({ type: "text", text: "Hi" });
    const tool = chat().streamingParts[2] as Extract<ReturnType<typeof chat>["streamingParts"][number], { type: "tool" }>;
    expect(tool.state.status).toBe("running");
    expect(tool.state.input).toEqual({ path: "a" });
    emit(es, "tool-result", { call_id: "c1", output: "text", title: "Read a", metadata: { lines: 3 } });
    const done = chat().streamingParts[2] as typeof tool;
    expect(done.state).toMatchObject({ status: "completed", output: "text", title: "Read a", metadata: { lines: 3 } });
    expect(done.state.time_end).not.toBeNull();
    expect(tool).not.toBe(done); // replaced, not edited in place
  });

  it("reads the error text of a failed tool and ignores events of unknown calls", () => {
    const es = start();
    emit(es, "tool-call", { tool: "bash", call_id: "c1", arguments: {} });
    emit(es, "tool-error", { call_id: "c1", error: "Tool timed out after 300s: bash" });
    emit(es, "tool-error", { call_id: "nope", error: "Permission denied for tool: x" });
    const parts = chat().streamingParts;
    expect(parts).toHaveLength(1);
    expect(parts[0]).toMatchObject({ state: { status: "error", output: "Tool timed out after 300s: bash" } });
  });

  it("creates one compaction part for two starts, tracks phases, and a bare compacted appends one", () => {
    const es = start();
    emit(es, "compaction-start", {});
    emit(es, "compaction-start", { phases: ["x"] });
    emit(es, "compaction-phase", { phase: "prune", status: "completed" });
    emit(es, "compaction-progress", { phase: "summarize", chars: 120 });
    expect(chat().streamingParts).toEqual([
      {
        type: "compaction",
        auto: true,
        compactionStatus: "in_progress",
        phases: [
          { phase: "prune", status: "completed" },
          { phase: "summarize", status: "pending", chars: 120 },
        ],
      },
    ]);
    emit(es, "compacted");
    expect(chat().streamingParts[0]).toMatchObject({ compactionStatus: "completed" });
    emit(es, "compacted");
    expect(chat().streamingParts[1]).toEqual({ type: "compaction", auto: true });
  });

  it("sets the waiting cards with their defaults and opens the plan panel", () => {
    const es = start();
    emit(es, "permission-request", { call_id: "p1", tool_call_id: "c9", permission: "bash", message: "Allow?" });
    expect(chat().pendingPermission).toEqual({ callId: "p1", tool: "", permission: "bash", patterns: [], toolCallId: "c9", message: "Allow?" });
    emit(es, "question", { call_id: "q1", question: "Which?", options: ["a", "b"] });
    expect(chat().pendingQuestion).toEqual({
      callId: "q1",
      tool: "question",
      arguments: { question: "Which?", options: ["a", "b"], questions: undefined },
    });
    emit(es, "plan-review", { call_id: "r1", plan: "# Plan" });
    const review = { callId: "r1", title: "Plan", plan: "# Plan", filesToModify: [] };
    expect(chat().pendingPlanReview).toEqual(review);
    expect(usePlanReviewStore.getState()).toMatchObject({ isOpen: true, planData: review });
  });

  it("answers a request for a remembered tool without a card, and shows the card when that answer fails", async () => {
    useSettingsStore.setState({ ...DEFAULT_SETTINGS });
    useSettingsStore.getState().savePermissionRule("bash", true);
    useSettingsStore.getState().savePermissionRule("write", false);
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => jsonResponse({ ok: true }));
    vi.stubGlobal("fetch", fetchMock);
    const sent = () => fetchMock.mock.calls.map((c) => [c[0], JSON.parse((c[1] as RequestInit).body as string)]);
    const es = start();
    emit(es, "permission-request", { call_id: "p1", permission: "bash", message: "Allow?" });
    emit(es, "permission-request", { call_id: "p2", tool: "write", permission: "write" });
    expect(chat().pendingPermission).toBeNull();
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(2));
    expect(sent()).toEqual([
      ["/api/chat/respond", { stream_id: "st1", call_id: "p1", response: true }],
      ["/api/chat/respond", { stream_id: "st1", call_id: "p2", response: false }],
    ]);
    // Another tool still asks.
    emit(es, "permission-request", { call_id: "p3", permission: "edit" });
    expect(chat().pendingPermission).toMatchObject({ callId: "p3", permission: "edit" });
    useChatStore.getState().clearPermissionRequest();
    vi.spyOn(console, "error").mockImplementation(() => {});
    fetchMock.mockResolvedValueOnce(jsonResponse({ detail: "x" }, 500, "E"));
    emit(es, "permission-request", { call_id: "p4", permission: "bash" });
    await vi.waitFor(() => expect(chat().pendingPermission).toMatchObject({ callId: "p4", permission: "bash" }));
    // Forgotten, it asks again.
    useChatStore.getState().clearPermissionRequest();
    useSettingsStore.getState().forgetPermissionRule("bash");
    emit(es, "permission-request", { call_id: "p5", permission: "bash" });
    expect(chat().pendingPermission).toMatchObject({ callId: "p5" });
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it("paces long reasoning but shows short pieces at once", async () => {
    const out: string[] = [];
    const pacer = new TextPacer((t) => out.push(t));
    pacer.push("short");
    expect(out).toEqual(["short"]);
    pacer.push("x".repeat(50));
    expect(out).toEqual(["short", "x".repeat(12)]);
    pacer.push("y"); // something is waiting, so this queues too
    pacer.flush();
    expect(out.join("")).toBe("short" + "x".repeat(50) + "y");
  });
});

describe("previews from tool calls", () => {
  it.each([
    ["artifact create", "tool-call", { tool: "artifact", call_id: "a1", arguments: { type: "html", title: "T", content: "<p>", identifier: "i" } }, "a1"],
    ["previewable write", "tool-call", { tool: "write", call_id: "w1", arguments: { file_path: "C:\\x\\notes.md", content: "# hi" } }, "file-w1"],
    ["unknown file type", "tool-call", { tool: "write", call_id: "w2", arguments: { file_path: "/x/a.bin", content: "z" } }, null],
    ["artifact update", "tool-result", { tool: "artifact", call_id: "a2", metadata: { command: "update", content: "new", identifier: "i" } }, "a2"],
    ["update without identifier", "tool-result", { tool: "artifact", call_id: "a3", metadata: { command: "update", content: "new", identifier: "" } }, null],
  ])("%s", (_name, event, data, openedId) => {
    const es = start();
    emit(es, event, data);
    const store = useArtifactStore.getState();
    expect(store.activeArtifact?.id ?? null).toBe(openedId);
    if (openedId === "file-w1") {
      expect(store.activeArtifact).toMatchObject({ type: "markdown", title: "notes.md", language: "markdown" });
    }
  });

  it("keeps the three side panels exclusive", () => {
    useActivityStore.getState().openForMessage({ m: 1 });
    usePlanReviewStore.getState().openReview({ callId: "r", title: "t", plan: "p", filesToModify: [] });
    expect(useActivityStore.getState().isOpen).toBe(false);
    useArtifactStore.getState().openArtifact({ id: "a", type: "code", title: "t", content: "c" });
    expect(usePlanReviewStore.getState().isOpen).toBe(false);
    useActivityStore.getState().toggleForMessage({ m: 2 });
    expect(useArtifactStore.getState().isOpen).toBe(false);
    expect(useActivityStore.getState().isOpen).toBe(true);
  });

  it.each([
    [{ thinkingDuration: 4 }, 4],
    [{ toolParts: [{ state: { time_start: "2026-01-01T00:00:00Z", time_end: "2026-01-01T00:00:02.6Z" } }] }, 3],
    [{ toolParts: [{ state: { time_start: "2026-01-01T00:00:00Z" } }] }, null],
  ])("computeDuration(%j) is %j", (block, expected) => {
    expect(computeDuration(block)).toBe(expected);
  });
});

describe("ending a generation", () => {
  it("done refreshes the messages before the live reply goes, then the list 2 s later", async () => {
    const es = start();
    emit(es, "reasoning-delta", { text: "r".repeat(100) });
    emit(es, "text-delta", { text: "Hello" });
    emit(es, "done", { session_id: "s1", finish_reason: "stop" });
    expect(refreshedKeys()).toEqual(['["messages","s1"]']);
    expect(chat().isGenerating).toBe(true);
    await vi.advanceTimersByTimeAsync(50); // two display frames
    expect(chat().isGenerating).toBe(false);
    expect(chat().streamId).toBeNull();
    expect(chat().streamingParts).toEqual([
      { type: "reasoning", text: "r".repeat(100) },
      { type: "text", text: "Hello" },
    ]);
    expect(useConnectionStore.getState().status).toBe("idle");
    await vi.advanceTimersByTimeAsync(500);
    expect(refreshedKeys()).toEqual(['["messages","s1"]', '["messages","s1"]']);
    await vi.advanceTimersByTimeAsync(1500);
    expect(refreshedKeys()).toContain('["sessions"]');
    expect(es.closed).toBe(true);
  });

  it("done without a session id finishes without refreshing messages", async () => {
    const es = start("st2", null);
    emit(es, "done");
    await vi.advanceTimersByTimeAsync(3000);
    expect(chat().isGenerating).toBe(false);
    expect(refreshedKeys()).toEqual(['["sessions"]']);
  });

  it.each([
    ["Job not found", "Job not found"],
    ["This model's maximum context length is 8192", "Context too long for this model. Start a new chat or shorten the conversation."],
    [undefined, "Unknown stream error"],
  ])("an agent error %j shows %j once and ends the live view", async (message, shown) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const es = start();
    emit(es, "agent-error", message ? { error_message: message } : {});
    emit(es, "done", {});
    await vi.advanceTimersByTimeAsync(3000);
    expect(toast.error).toHaveBeenCalledTimes(1);
    expect(toast.error).toHaveBeenCalledWith(shown);
    expect(chat().isGenerating).toBe(false);
  });

  it("the safety net ends the view 30 s after the last event that followed a final step", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const es = start();
    emit(es, "step-finish", { reason: "length" });
    await vi.advanceTimersByTimeAsync(20_000);
    emit(es, "text-delta", { text: "more" }); // the continuation keeps it alive
    await vi.advanceTimersByTimeAsync(20_000);
    expect(chat().isGenerating).toBe(true);
    await vi.advanceTimersByTimeAsync(10_100);
    expect(warn).toHaveBeenCalledWith("SSE safety net: forcing finishGeneration after step_finish timeout");
    expect(chat().isGenerating).toBe(false);
    expect(es.closed).toBe(true);
  });

  it("a tool-use step cancels the safety net", async () => {
    const es = start();
    emit(es, "step-finish", { reason: "stop" });
    emit(es, "step-finish", { reason: "tool_use" });
    await vi.advanceTimersByTimeAsync(35_000);
    expect(chat().isGenerating).toBe(true);
  });

  it("idle recovery ends a silent generation after 60 s but not a fresh one", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    streamSession.lastEventTime = 0;
    const es = start();
    await vi.advanceTimersByTimeAsync(45_000);
    expect(chat().isGenerating).toBe(true); // no event yet, but only 45 s since the start
    emit(es, "heartbeat", {});
    await vi.advanceTimersByTimeAsync(59_000);
    expect(chat().isGenerating).toBe(true);
    await vi.advanceTimersByTimeAsync(17_000);
    expect(warn).toHaveBeenCalledWith("SSE idle recovery: no events for 60s, forcing finishGeneration");
    expect(chat().isGenerating).toBe(false);
  });

  it("after eight failed reconnects it reports the lost connection and finishes", async () => {
    start();
    for (let i = 0; i < 9; i++) {
      FakeEventSource.latest().emit("heartbeat", "{}"); // keeps the idle recovery out of it
      FakeEventSource.latest().fail();
      await vi.advanceTimersByTimeAsync(17_000);
    }
    expect(toast.error).toHaveBeenCalledWith("Connection lost. Response may be incomplete.");
    expect(chat().isGenerating).toBe(false);
    expect(useConnectionStore.getState().status).toBe("idle");
  });
});

describe("taking a stream over", () => {
  it("resumes after the last applied event for the same stream and from 0 for a new one", () => {
    const es = start("stA");
    emit(es, "text-delta", { text: "a" });
    emit(es, "text-delta", { text: "b" });
    stop!();
    stop = subscribeToStream("stA");
    expect(FakeEventSource.latest().url).toMatch(/\/api\/chat\/stream\/stA\?last_event_id=2$/);
    stop();
    stop = subscribeToStream("stB");
    expect(FakeEventSource.latest().url).toMatch(/\/api\/chat\/stream\/stB$/);
  });
});
