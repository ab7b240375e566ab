import { describe, expect, it } from "vitest";
import { applyStreamEvent, type LiveEvent, type LiveState } from "@/features/chat/stream-reducer";
import type { StreamingPart } from "@/features/chat/types";

const T0 = "2026-03-01T10:00:00.000Z";
const T1 = "2026-03-01T10:00:05.000Z";

const empty: LiveState = {
  streamingParts: [],
  streamingText: "",
  streamingReasoning: "",
  pendingPermission: null,
  pendingQuestion: null,
  pendingPlanReview: null,
};

const ev = (type: string, data: Record<string, unknown> = {}, at = T0): LiveEvent => ({ type, data, at });
const run = (events: LiveEvent[], from: Partial<LiveState> = {}) =>
  events.reduce((s, e) => applyStreamEvent(s, e), { ...empty, ...from });

type ToolPart = Extract<StreamingPart, { type: "tool" }>;
const toolPart = (tool: string, call_id: string, over: Partial<ToolPart["state"]> = {}): StreamingPart => ({
  type: "tool",
  tool,
  call_id,
  state: { status: "running", input: {}, output: null, metadata: null, title: null, time_start: T0, time_end: null, time_compacted: null, ...over },
});

describe("applyStreamEvent", () => {
  it.each<[string, LiveEvent[], Partial<LiveState>, Partial<LiveState>]>([
    ["text accumulates", [ev("text-delta", { text: "Hel" }), ev("text-delta", { text: "lo" })], {}, { streamingText: "Hello" }],
    ["empty or missing text changes nothing", [ev("text-delta", { text: "" }), ev("text-delta")], {}, { streamingText: "" }],
    [
      "reasoning, text, then a tool call seal in that order",
      [ev("reasoning-delta", { text: "abc" }), ev("text-delta", { text: "Hi" }), ev("tool-call", { tool: "bash", call_id: "c1", arguments: { command: "ls" } })],
      {},
      {
        streamingParts: [{ type: "reasoning", text: "abc" }, { type: "text", text: "Hi" }, toolPart("bash", "c1", { input: { command: "ls" } })],
        streamingText: "",
        streamingReasoning: "",
      },
    ],
    ["a tool call without a call id is ignored", [ev("tool-call", { tool: "bash" })], { streamingText: "x" }, { streamingText: "x", streamingParts: [] }],
    [
      "a result completes the tool and keeps the title it had when none is given",
      [ev("tool-result", { call_id: "c1", output: "ok", metadata: { n: 1 } }, T1)],
      { streamingParts: [toolPart("bash", "c1", { title: "List" })] },
      { streamingParts: [toolPart("bash", "c1", { status: "completed", output: "ok", metadata: { n: 1 }, title: "List", time_end: T1 })] },
    ],
    [
      "an error reads output, then error, then error_message",
      [ev("tool-error", { call_id: "a", error: "denied" }, T1), ev("tool-error", { call_id: "b" }, T1)],
      { streamingParts: [toolPart("bash", "a"), toolPart("read", "b")] },
      {
        streamingParts: [
          toolPart("bash", "a", { status: "error", output: "denied", time_end: T1 }),
          toolPart("read", "b", { status: "error", output: "Error", time_end: T1 }),
        ],
      },
    ],
    [
      "a result for a tool that never started changes nothing",
      [ev("tool-result", { call_id: "ghost", output: "x" })],
      { streamingParts: [toolPart("bash", "c1")] },
      { streamingParts: [toolPart("bash", "c1")] },
    ],
    [
      "steps seal text and take defaults",
      [ev("text-delta", { text: "a" }), ev("step-finish", {}), ev("step-start", {})],
      {},
      {
        streamingParts: [
          { type: "text", text: "a" },
          { type: "step-finish", reason: "stop", tokens: {}, cost: 0 },
          { type: "step-start", snapshot: { step: 0 } },
        ],
      },
    ],
    [
      "a second compaction start while one runs adds nothing; phases and progress update it; compacted completes it",
      [
        ev("compaction-start", { phases: ["prune", "summarize"] }),
        ev("compaction-start", {}),
        ev("compaction-phase", { phase: "prune", status: "completed" }),
        ev("compaction-progress", { phase: "summarize", chars: 420 }),
        ev("compacted"),
      ],
      {},
      {
        streamingParts: [
          {
            type: "compaction",
            auto: true,
            compactionStatus: "completed",
            phases: [
              { phase: "prune", status: "completed" },
              { phase: "summarize", status: "pending", chars: 420 },
            ],
          },
        ],
      },
    ],
    ["compacted without a start appends a plain part", [ev("compacted")], {}, { streamingParts: [{ type: "compaction", auto: true }] }],
    [
      "a permission request fills absent fields",
      [ev("permission-request", { call_id: "p1", permission: "bash" })],
      {},
      { pendingPermission: { callId: "p1", tool: "", permission: "bash", patterns: [] } },
    ],
    [
      "a permission request keeps the tool call it is about and the backend's message",
      [ev("permission-request", { call_id: "p2", tool_call_id: "c9", permission: "bash", message: '{"command":"rm -r build"}' })],
      {},
      { pendingPermission: { callId: "p2", tool: "", permission: "bash", patterns: [], toolCallId: "c9", message: '{"command":"rm -r build"}' } },
    ],
    [
      "a question without arguments is built from its own fields",
      [ev("question", { call_id: "q1", question: "Which?", options: ["a", "b"] })],
      {},
      { pendingQuestion: { callId: "q1", tool: "question", arguments: { question: "Which?", options: ["a", "b"], questions: undefined } } },
    ],
    [
      "a plan review takes its defaults",
      [ev("plan-review", { call_id: "r1" })],
      {},
      { pendingPlanReview: { callId: "r1", title: "Plan", plan: "", filesToModify: [] } },
    ],
  ])("%s", (_name, events, from, expected) => {
    expect(run(events, from)).toMatchObject(expected);
  });

  it.each(["done", "agent-error", "desync", "heartbeat", "title-update", "unknown"])(
    "%s leaves the state itself untouched",
    (type) => {
      const state = { ...empty, streamingText: "x" };
      expect(applyStreamEvent(state, ev(type, { error_message: "boom" }))).toBe(state);
    },
  );

  it("never changes the state it is given", () => {
    const state = { ...empty, streamingText: "t", streamingParts: [toolPart("bash", "c1")] };
    const frozen = JSON.stringify(state);
    run([ev("tool-result", { call_id: "c1", output: "o" }), ev("step-finish", { reason: "stop" })], state);
    expect(JSON.stringify(state)).toBe(frozen);
  });

  it("keeps fields it does not own", () => {
    const state = { ...empty, sessionId: "s1", isGenerating: true };
    expect(applyStreamEvent(state, ev("text-delta", { text: "a" }))).toMatchObject({ sessionId: "s1", isGenerating: true });
  });
});
